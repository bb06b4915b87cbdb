// The main page against the real host: the frame bridge with the fake platform application in its
// frame, and the language followed across windows and the tray.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { hostCall, hostEmit, recordBridge, startBrowser, startDesktop, startFakePlatform, waitFor } from './harness.mjs';

const NOT_BUILT = (cmd) => `功能尚未实现: ${cmd}`;

let platform;
let stranger;
let desktop;
let browser;
let main;
let mainBridge;
let configReply;

before(async () => {
  platform = await startFakePlatform();
  stranger = await startFakePlatform();
  desktop = await startDesktop({ apiBaseUrl: `${platform.origin}/` });
  browser = await startBrowser();
  main = await browser.open();
  mainBridge = recordBridge(main);
  await main.goto(desktop.pageUrl('/', 'main'));
  // The page's own configuration read decides whether it frames the platform application.
  configReply = (await waitFor('the main page reading its configuration', () => mainBridge.answered('get_config_cmd'))).reply();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await platform?.close();
  await stranger?.close();
});

/** The platform application inside the main page's frame, once it is ready. */
async function platformFrame() {
  const frame = await waitFor('the platform frame', () =>
    main.frames().find((f) => f.url().startsWith(`${platform.origin}/main_app/`)),
  );
  await frame.waitForFunction(() => window.platform);
  // The main page takes messages only once its mount sequence has reached the bridge.
  await waitFor('the main page bridge', () => mainBridge.listening('logout-request'));
  return frame;
}

describe('main page framing', () => {
  test('the frame follows the configured platform address', async () => {
    assert.equal(configReply.ok, true, `get_config_cmd failed: ${configReply.error}`);
    assert.equal(configReply.value.api_base_url, `${platform.origin}/`);
    const src = await main.locator('iframe.main-frame').getAttribute('src');
    assert.equal(src, `${platform.origin}/main_app/`);
  });
});

describe('frame bridge', () => {
  test('a command outside the whitelist is refused on the page and never reaches the host', async () => {
    const frame = await platformFrame();
    const reply = await frame.evaluate(() => window.platform.invoke('exit_app', {}, 'r-exit'));
    assert.deepEqual(reply, { type: 'COMMAND_RESULT', requestId: 'r-exit', ok: false, error: 'Command not allowed: exit_app' });
    assert.equal(mainBridge.invokes('exit_app').length, 0);
    assert.ok(desktop.running());
  });

  test('results that come back out of order are paired with their requests by id', async () => {
    const frame = await platformFrame();
    const results = await frame.evaluate(async () => {
      const order = [];
      const track = (p) => p.then((r) => (order.push(r.requestId), r));
      // The first goes to the host; the second is refused on the page, so it is answered first.
      const [scheme, refused, marker] = await Promise.all([
        track(window.platform.invoke('get_deep_link_scheme', {}, 7)),
        track(window.platform.invoke('get_region_code', {}, 'seven')),
        track(window.platform.invoke('list_mcps_cmd', {}, 8)),
      ]);
      return { order, scheme, refused, marker };
    });
    assert.equal(results.order[0], 'seven');
    assert.deepEqual(results.scheme, { type: 'COMMAND_RESULT', requestId: 7, ok: true, data: 'pelmax-desktop-cn' });
    assert.deepEqual(results.refused, {
      type: 'COMMAND_RESULT',
      requestId: 'seven',
      ok: false,
      error: 'Command not allowed: get_region_code',
    });
    const hostReply = mainBridge.invokes('list_mcps_cmd').at(-1).reply();
    if (hostReply.ok) assert.deepEqual(results.marker, { type: 'COMMAND_RESULT', requestId: 8, ok: true, data: hostReply.value });
    else assert.deepEqual(results.marker, { type: 'COMMAND_RESULT', requestId: 8, ok: false, error: NOT_BUILT('list_mcps_cmd') });
  });

  test('a session sync reaches set_current_user with the handed-over fields, then the monitor auto-start', async () => {
    const frame = await platformFrame();
    await frame.evaluate(() =>
      window.platform.syncSession({ userId: 42, username: 'ann', token: 'tok-secret-1', natsSecret: '' }),
    );
    const set = await waitFor('set_current_user answered', () => mainBridge.answered('set_current_user'));
    assert.deepEqual(set.args, { userId: '42', username: 'ann', token: 'tok-secret-1', natsSecret: '' });
    const auto = await waitFor('the monitor auto-start', () => mainBridge.answered('auto_start_monitors_if_logged_in'));
    assert.ok(mainBridge.sent.indexOf(auto) > mainBridge.sent.indexOf(set));

    assert.deepEqual(set.reply(), { id: set.id, ok: true, value: null });
    const user = await hostCall(main, 'get_current_user');
    assert.equal(user.value.user_id, '42');
    assert.equal(user.value.username, 'ann');
    assert.equal(user.value.token, 'tok-secret-1');
    assert.ok(!main.consoleLines.some((l) => l.includes('tok-secret-1')), 'the token reached the console');
  });

  test('messages from a frame of another origin are ignored', async () => {
    await platformFrame();
    await main.evaluate((src) => {
      const el = document.createElement('iframe');
      el.src = src;
      document.body.appendChild(el);
    }, `${stranger.origin}/main_app/`);
    const foreign = await waitFor('the foreign frame', () => main.frames().find((f) => f.url().startsWith(stranger.origin)));
    await foreign.waitForFunction(() => window.platform);
    const before = mainBridge.sent.length;
    await foreign.evaluate(() => {
      window.platform.send({ type: 'INVOKE_COMMAND', requestId: 'x', command: 'get_deep_link_scheme' });
      window.platform.send({ type: 'SYNC_USER_SESSION', payload: { userId: 'intruder' } });
    });
    const warning = `[App] Ignored message from unexpected origin: ${stranger.origin}`;
    await waitFor('both refusals', () => main.consoleLines.filter((l) => l === warning).length >= 2);
    assert.deepEqual(mainBridge.sent.slice(before), []);
    assert.deepEqual(await foreign.evaluate(() => window.platform.received), []);
  });

  test('a language change from the platform application reaches another window and the tray', async () => {
    const frame = await platformFrame();
    const other = await browser.open();
    const otherBridge = recordBridge(other);
    await other.goto(desktop.pageUrl('/mcp.html', 'mcp'));
    await waitFor('the other window listening', () => otherBridge.listening('locale-changed'));
    const target = (await other.evaluate(() => document.documentElement.lang)) === 'en-US' ? 'zh-CN' : 'en-US';

    await frame.evaluate((locale) => window.platform.send({ type: 'LOCALE_CHANGE', locale }), target);
    await other.waitForFunction((l) => document.documentElement.lang === l, target);
    await main.waitForFunction((l) => document.documentElement.lang === l, target);
    await waitFor('the tray rebuilt', () => desktop.logText().includes(`[i18n] tray rebuild for locale: ${target}`));
    assert.equal((await hostCall(other, 'get_initial_locale_cmd')).value, target);
    await other.close();
  });
});

describe('language across windows', () => {
  test('a language chosen in one window switches every other window and the tray menu', async () => {
    const settings = await browser.open();
    const skills = await browser.open();
    const skillsBridge = recordBridge(skills);
    await settings.goto(desktop.pageUrl('/settings.html', 'settings'));
    await skills.goto(desktop.pageUrl('/skills.html', 'skills'));
    await waitFor('the skills window listening', () => skillsBridge.listening('locale-changed'));
    const target = (await skills.evaluate(() => document.documentElement.lang)) === 'en-US' ? 'zh-CN' : 'en-US';

    // What the page locale module sends when a page applies a language.
    assert.equal((await hostCall(settings, 'set_locale_cmd', { locale: target })).ok, true);
    assert.equal((await hostEmit(settings, 'locale-changed', target)).ok, true);

    await skills.waitForFunction((l) => document.documentElement.lang === l, target);
    await main.waitForFunction((l) => document.documentElement.lang === l, target);
    await waitFor('the tray rebuilt', () => desktop.logText().includes(`[i18n] tray rebuild for locale: ${target}`));
    assert.equal((await hostCall(skills, 'get_initial_locale_cmd')).value, target);

    // An unsupported language changes nothing anywhere.
    await hostEmit(settings, 'locale-changed', 'ja-JP');
    await waitFor('the refusal on the skills page', () =>
      skills.consoleLines.some((l) => l.startsWith('[useLocale] locale-changed payload 非法: ja-JP')),
    );
    await waitFor('the refusal in the log', () =>
      desktop.logText().includes('[i18n] locale-changed received unsupported locale: ja-JP'),
    );
    assert.equal(await skills.evaluate(() => document.documentElement.lang), target);
    await settings.close();
    await skills.close();
  });
});
