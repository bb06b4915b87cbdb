// What the main page pushes into the framed platform application on its own clock, against the
// real host: the logout fallback that ends the program, the OAuth hand-over retried while the
// frame is missing, and drop positions made relative to the frame. Each test gets a fresh main
// page whose clock is paused once the frame is up: the page's timers fire only when the test
// advances the clock, so five seconds pass in a moment and "not yet" is exact however slow the
// machine is, and nothing a failed test left behind (a parked frame, a pending timer) reaches the
// next one.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { hostCall, hostEmit, recordBridge, startBrowser, startDesktop, startFakePlatform, waitFor } from './harness.mjs';

const LOGOUT_FALLBACK_MS = 5000;
const OAUTH_RETRY_MS = 600;
const OAUTH_ATTEMPTS = 5;
const CLOCK_START = Date.parse('2026-01-01T00:00:00Z');
const CALLBACK_FAILED_TITLE = { 'zh-CN': '登录回调异常', 'en-US': 'Login Callback Error' };

let platform;

before(async () => {
  platform = await startFakePlatform();
});

after(async () => {
  await platform?.close();
});

/** A program framing the fake platform application, and a browser for its main page. */
async function startSession() {
  const desktop = await startDesktop({ apiBaseUrl: `${platform.origin}/` });
  const browser = await startBrowser();
  const session = {
    desktop,
    browser,
    main: null,
    bridge: null,
    /**
     * Opens a new main page (closing the last one) on a clock that is paused before the page
     * loads, and gives its frame once it is up.
     */
    async openMain() {
      await this.closeMain();
      this.main = await browser.open();
      this.bridge = recordBridge(this.main);
      // The jump is far ahead of the instant the clock was installed at, so however long the
      // machine takes between the two calls it never lands in the clock's past.
      await this.main.clock.install({ time: CLOCK_START });
      await this.main.clock.pauseAt(CLOCK_START + 60_000);
      await this.main.goto(desktop.pageUrl('/', 'main'));
      return this.frame();
    },
    async closeMain() {
      const page = this.main;
      this.main = null;
      await page?.close();
    },
    /** The platform application in the frame, once the page listens to every desktop event. */
    async frame() {
      const frame = await waitFor('the platform frame', () =>
        this.main.frames().find((f) => f.url().startsWith(`${platform.origin}/main_app/`) && !f.isDetached()),
      );
      await frame.waitForFunction(() => window.platform);
      // "force_logout" is the last of the page's fixed subscriptions.
      await waitFor('the main page bridge', () => this.bridge.listening('force_logout'));
      return frame;
    },
    /**
     * A round trip from the frame through the page's bridge to the host and back: whatever the
     * page sent or logged before it has been seen here once it returns.
     */
    async settle(frame) {
      const reply = await frame.evaluate(() => window.platform.invoke('get_deep_link_scheme', {}));
      assert.equal(reply.ok, true, `the round trip failed: ${reply.error}`);
      await this.main.evaluate(() => 0);
    },
    lines(text) {
      return this.main.consoleLines.filter((l) => l === text).length;
    },
    async close() {
      await this.closeMain();
      await browser.close();
      await desktop.stop();
    },
  };
  return session;
}

const messagesOfType = (frame, type) => frame.evaluate((t) => window.platform.messagesOfType(t), type);

async function triggerLogoutAndExit(s, frame) {
  const reply = await hostCall(s.main, 'logout_and_exit');
  assert.equal(reply.ok, true, `logout_and_exit failed: ${reply.error}`);
  const [trigger] = await waitFor('the logout trigger in the frame', async () => {
    const got = await messagesOfType(frame, 'TRIGGER_LOGOUT');
    return got.length > 0 && got;
  });
  assert.deepEqual(trigger, { type: 'TRIGGER_LOGOUT', shouldExitAfterLogout: true });
}

describe('logout that ends the program, unanswered', () => {
  let s;
  before(async () => {
    s = await startSession();
  });
  after(async () => {
    await s?.close();
  });

  test('the page ends the program 5 s after the trigger, not before', async () => {
    const frame = await s.openMain();
    await triggerLogoutAndExit(s, frame);

    await s.main.clock.runFor(LOGOUT_FALLBACK_MS - 1);
    await s.settle(frame);
    assert.equal(s.bridge.invokes('exit_app').length, 0);
    assert.ok(s.desktop.running());

    await s.main.clock.runFor(1);
    await waitFor('the program to end', () => !s.desktop.running());
    assert.equal(s.bridge.invokes('exit_app').length, 1);
    assert.equal(s.lines('[App] logout fallback timeout, force exit_app'), 1);
  });
});

describe('pushed into the frame by a running program', () => {
  let s;
  before(async () => {
    s = await startSession();
  });
  after(async () => {
    await s?.close();
  });
  let frame;
  beforeEach(async () => {
    frame = await s.openMain();
  });
  afterEach(async () => {
    await s.closeMain();
  });

  /**
   * Takes the frame element out of the page, leaving a marker where it stood, so that it can be put
   * back in its place whatever the page has rendered around it meanwhile.
   */
  const detachFrame = () =>
    s.main.evaluate(() => {
      const frame = document.querySelector('iframe.main-frame');
      const marker = document.createComment('parked frame');
      frame.replaceWith(marker);
      window.__parkedFrame = { frame, marker };
    });
  const reattachFrame = () =>
    s.main.evaluate(() => {
      const { frame, marker } = window.__parkedFrame;
      marker.replaceWith(frame);
    });
  const retryLine = (n) => `[DeepLink] mainFrame 未就绪，${OAUTH_RETRY_MS}ms 后重试 (${n}/${OAUTH_ATTEMPTS})`;
  const failedLine = '[DeepLink] OAuth callback 投递失败：mainFrame 始终未就绪';
  const retryLines = () => s.main.consoleLines.filter((l) => l.startsWith('[DeepLink] mainFrame 未就绪')).length;
  // The payload as the program's OAuth deep-link action emits it to every window.
  const callback = (code) => ({ params: { code, state: `state-${code}` }, provider: 'github' });

  test('an acknowledged logout keeps the program running past the fallback time', async () => {
    await frame.evaluate(() => {
      window.platform.autoAckLogout = true;
    });
    await triggerLogoutAndExit(s, frame);
    await waitFor('the acknowledgement reaching the page', () => s.lines('[App] frame message: LOGOUT_ACK') > 0);

    await s.main.clock.runFor(LOGOUT_FALLBACK_MS * 2);
    await s.settle(frame);
    assert.equal(s.bridge.invokes('exit_app').length, 0);
    assert.equal(s.lines('[App] logout fallback timeout, force exit_app'), 0);
    assert.ok(s.desktop.running());
  });

  test('an OAuth callback reaches a ready frame at once', async () => {
    assert.equal((await hostEmit(s.main, 'deep-link://oauth-callback', callback('c-1'))).ok, true);
    const [delivered] = await waitFor('the callback in the frame', async () => {
      const got = await messagesOfType(frame, 'OAUTH_CALLBACK');
      return got.length > 0 && got;
    });
    assert.deepEqual(delivered, { type: 'OAUTH_CALLBACK', ...callback('c-1') });
    assert.equal(retryLines(), 0);
  });

  test('while the frame is missing the callback is tried 5 times 600 ms apart, then one error dialog', async () => {
    await detachFrame();
    const dialogsBefore = s.bridge.invokes('dialog|message').length;
    const retriesBefore = retryLines();
    assert.equal((await hostEmit(s.main, 'deep-link://oauth-callback', callback('c-2'))).ok, true);
    await waitFor('the first retry notice', () => s.lines(retryLine(1)) === 1);

    for (let attempt = 2; attempt <= OAUTH_ATTEMPTS; attempt += 1) {
      await s.main.clock.runFor(OAUTH_RETRY_MS - 1);
      await s.main.evaluate(() => 0);
      assert.equal(retryLines(), retriesBefore + attempt - 1, `attempt ${attempt} came early`);
      assert.equal(s.lines(failedLine), 0);
      await s.main.clock.runFor(1);
      if (attempt < OAUTH_ATTEMPTS) await waitFor(`retry notice ${attempt}`, () => s.lines(retryLine(attempt)) === 1);
    }
    await waitFor('the delivery failure', () => s.lines(failedLine) === 1);
    const dialog = await waitFor('the error dialog', () => s.bridge.invokes('dialog|message')[dialogsBefore]);
    const lang = await s.main.evaluate(() => document.documentElement.lang);
    assert.equal(dialog.args.kind, 'error');
    assert.equal(dialog.args.title, CALLBACK_FAILED_TITLE[lang]);

    // Nothing is tried after the fifth attempt.
    await s.main.clock.runFor(OAUTH_RETRY_MS * 5);
    await s.main.evaluate(() => 0);
    assert.equal(retryLines(), retriesBefore + OAUTH_ATTEMPTS - 1);
    assert.equal(s.bridge.invokes('dialog|message').length, dialogsBefore + 1);

    await reattachFrame();
    const returned = await s.frame();
    assert.deepEqual(await messagesOfType(returned, 'OAUTH_CALLBACK'), []);
  });

  test('a frame that comes back between tries gets the callback at the next one', async () => {
    await detachFrame();
    const retriesBefore = retryLines();
    assert.equal((await hostEmit(s.main, 'deep-link://oauth-callback', callback('c-3'))).ok, true);
    await waitFor('the first retry notice', () => retryLines() === retriesBefore + 1);
    await s.main.clock.runFor(OAUTH_RETRY_MS);
    await waitFor('the second retry notice', () => retryLines() === retriesBefore + 2);

    await reattachFrame();
    const returned = await s.frame();
    await s.main.clock.runFor(OAUTH_RETRY_MS);
    const [delivered] = await waitFor('the callback in the returned frame', async () => {
      const got = await messagesOfType(returned, 'OAUTH_CALLBACK');
      return got.length > 0 && got;
    });
    assert.deepEqual(delivered, { type: 'OAUTH_CALLBACK', ...callback('c-3') });
    await s.settle(returned);
    assert.equal(retryLines(), retriesBefore + 2);
  });

  test('drag positions reach the frame relative to it, the paths unchanged and leave as null', async () => {
    // A native drop cannot be made on the headless backend: the events are sent through the
    // host to the main window in the form its drag-and-drop forwarding gives them.
    const rect = await s.main.evaluate(() => {
      const r = document.querySelector('iframe.main-frame').getBoundingClientRect();
      return { left: r.left, top: r.top };
    });
    assert.ok(rect.top > 0, 'the toolbar should push the frame down, or the test proves nothing');
    const paths = ['/home/u/report.pdf', '/home/u/photo.png'];
    for (const [event, position] of [
      ['window://drag-enter', { x: 120, y: 90 }],
      ['window://drag-over', { x: 500, y: 300 }],
      ['window://drag-drop', { x: 500, y: 300 }],
    ]) {
      assert.equal((await hostEmit(s.main, event, { paths, position }, 'main')).ok, true);
    }
    assert.equal((await hostEmit(s.main, 'window://drag-leave', null, 'main')).ok, true);

    const events = await waitFor('the four drag events in the frame', async () => {
      const got = (await messagesOfType(frame, 'DESKTOP_EVENT')).filter((m) => m.eventName.startsWith('window://drag'));
      return got.length >= 4 && got;
    });
    const relative = ({ x, y }) => ({ x: x - rect.left, y: y - rect.top });
    assert.deepEqual(events, [
      { type: 'DESKTOP_EVENT', eventName: 'window://drag-enter', payload: { paths, position: relative({ x: 120, y: 90 }) } },
      { type: 'DESKTOP_EVENT', eventName: 'window://drag-over', payload: { paths, position: relative({ x: 500, y: 300 }) } },
      { type: 'DESKTOP_EVENT', eventName: 'window://drag-drop', payload: { paths, position: relative({ x: 500, y: 300 }) } },
      { type: 'DESKTOP_EVENT', eventName: 'window://drag-leave', payload: null },
    ]);
  });
});
