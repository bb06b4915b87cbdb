// Each secondary page loaded from the real program: it renders its main controls and makes one
// round trip through the test bridge. Commands whose subsystem is not built yet answer
// "功能尚未实现: <command>", and the pages must show that failure the way they show any other.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { hostEmit, recordBridge, startBrowser, startDesktop, waitFor } from './harness.mjs';

let desktop;
let browser;

before(async () => {
  desktop = await startDesktop();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
});

/** Opens `path` as the window `label`, recording its bridge traffic from the first message on. */
async function openPage(path, label) {
  const page = await browser.open();
  const bridge = recordBridge(page);
  await page.goto(desktop.pageUrl(path, label));
  return { page, bridge };
}

/** The host's answer to the page's last call of `cmd`, once it came. */
const answerOf = (bridge, cmd) =>
  waitFor(`the answer to ${cmd}`, () => bridge.invokes(cmd).at(-1)?.reply());

/** The text a page shows for a failed command: the message of an error object, or the text. */
const shownError = (reply) => (typeof reply.error === 'string' ? reply.error : reply.error.message);

describe('secondary pages', () => {
  test('MCP page: lists, announces itself, and shows a failed parse', async () => {
    const { page, bridge } = await openPage('/mcp.html', 'mcp');
    await page.getByText('已配置的 MCP').waitFor();
    await waitFor('mcp:window-ready', () => bridge.sent.some((m) => m.type === 'emit' && m.event === 'mcp:window-ready' && m.reply()?.ok));
    assert.ok(bridge.listening('mcp:install-progress'));
    const list = await answerOf(bridge, 'list_mcps_cmd');
    if (!list.ok) await page.getByText(`加载失败: ${shownError(list)}`).first().waitFor();

    await page.locator('textarea').first().fill('{"mcpServers":{"fs":{"command":"npx","args":["pkg"],"env":{}}}}');
    await page.getByRole('button', { name: '解析预览' }).click();
    const parsed = await answerOf(bridge, 'parse_mcp_json');
    if (parsed.ok) await page.getByRole('button', { name: '确认添加' }).waitFor();
    else await page.getByText(`解析失败: ${shownError(parsed)}`).waitFor();
    await page.close();
  });

  test('skills page: announces itself and reloads its list on refresh', async () => {
    const { page, bridge } = await openPage('/skills.html', 'skills');
    await page.getByText('已安装的 Skills').waitFor();
    await waitFor('skill:window-ready', () => bridge.sent.some((m) => m.type === 'emit' && m.event === 'skill:window-ready' && m.reply()?.ok));
    const first = await answerOf(bridge, 'list_local_skills_cmd');
    if (!first.ok) await page.getByText('暂无已安装的 Skill').waitFor();
    await page.getByRole('button', { name: '刷新' }).click();
    await waitFor('a second list call answered', () => bridge.invokes('list_local_skills_cmd')[1]?.reply());
    if (!first.ok) {
      const line = `[Skills] list_local_skills_cmd failed: ${shownError(first)}`;
      await waitFor('the failure on the console', () => page.consoleLines.filter((l) => l === line).length === 2);
    }
    await page.close();
  });

  test('plugins page: checks the sign-in, loads the monitor and validates a new configuration', async () => {
    const { page, bridge } = await openPage('/plugins.html', 'plugins');
    await page.getByText('文件监控配置').waitFor();
    const user = await answerOf(bridge, 'get_current_user');
    if (!user.ok || !user.value?.user_id) await page.getByText('请先登录后再使用插件功能').waitFor();
    const configs = await answerOf(bridge, 'list_monitor_configs');
    if (!configs.ok) await page.getByText(`加载配置失败: ${shownError(configs)}`).waitFor();
    await page.getByText('总配置数: 0').waitFor();

    await page.getByRole('button', { name: '新建配置' }).first().click();
    await page.getByRole('dialog').getByRole('button', { name: '确认' }).click();
    for (const rule of ['请输入配置名称', '请选择监控路径', '请选择文件类型', '请选择要绑定的Flow']) {
      await page.getByRole('dialog').getByText(rule, { exact: true }).waitFor();
    }
    assert.equal(bridge.invokes('create_monitor_config').length, 0);
    await page.close();
  });

  test('settings page: shows the version and keeps the window open when saving fails', async () => {
    const { page, bridge } = await openPage('/settings.html', 'settings');
    await page.getByText('当前版本：1.0.5501').waitFor();
    await page.getByText('当前语言：简体中文').waitFor();
    await answerOf(bridge, 'get_config_cmd');
    await page.getByRole('button', { name: '保存所有设置' }).click();
    const saved = await answerOf(bridge, 'set_api_base_url_cmd');
    if (!saved.ok) {
      await page.getByRole('button', { name: '保存所有设置' }).and(page.locator(':enabled')).waitFor();
      assert.equal(bridge.invokes('set_nats_url_cmd').length, 0);
      assert.equal(bridge.invokes('window|close').length, 0);
    }
    await page.close();
  });

  test('updater page: offers the update and shows a failed download', async () => {
    const { page, bridge } = await openPage('/updater.html?mode=update', 'updater');
    await page.getByText('发现新版本').first().waitFor();
    assert.ok(await waitFor('the error listener', () => bridge.listening('updater://error')));
    await answerOf(bridge, 'updater_get_status');
    await page.getByRole('button', { name: '立即更新' }).click();
    const download = await answerOf(bridge, 'updater_download');
    assert.deepEqual(Object.keys(bridge.invokes('updater_download')[0].args), ['onEvent']);
    if (!download.ok) await page.getByText(shownError(download) || '更新失败', { exact: true }).waitFor();
    await page.close();

    const latest = await openPage('/updater.html?mode=latest', 'updater');
    await latest.page.getByText('已是最新版本').first().waitFor();
    await latest.page.getByRole('button', { name: '关闭' }).click();
    const closing = await answerOf(latest.bridge, 'updater_close');
    // The page closes its own window when the updater cannot.
    if (!closing.ok) await answerOf(latest.bridge, 'window|close');
    await latest.page.close();
  });

  test('runtime set-up page: stands alone and shows progress events as plain text', async () => {
    const { page, bridge } = await openPage('/runtime-setup.html?lang=en', 'runtime_setup');
    await page.getByText('Initializing runtime environment').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
    assert.equal(await page.evaluate(() => document.querySelectorAll('script[src], link[rel=stylesheet]').length), 0);
    await waitFor('the progress listener', () => bridge.listening('runtime-install-progress'));

    const sender = await openPage('/settings.html', 'settings');
    await hostEmit(sender.page, 'runtime-install-progress', { name: 'uv', display_name: 'uv', stage: 'done', percent: 100, error: null, current: 1, total: 2 });
    await hostEmit(sender.page, 'runtime-install-progress', { name: 'node', display_name: '<b>Node</b>', stage: 'downloading', percent: 50, error: null, current: 2, total: 2 });
    await page.getByText('<b>Node</b>', { exact: true }).waitFor();
    await page.getByText('Downloading 50%').waitFor();
    await page.getByText('75%', { exact: true }).waitFor();
    assert.equal(await page.locator('b').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'OK' }).isVisible(), false);

    // A runtime that failed ends the run as a failure, never as completion, with what comes next.
    await hostEmit(sender.page, 'runtime-install-progress', { name: 'node', display_name: '<b>Node</b>', stage: 'error', percent: 0, error: 'no source answered', current: 2, total: 2 });
    await page.getByText('no source answered').waitFor();
    await page.getByText('installs them again at the next start', { exact: false }).waitFor();
    assert.equal(await page.getByText('Runtime initialization complete').count(), 0);
    // With the failure come another run and a way out.
    assert.equal(await page.getByRole('button', { name: 'Retry' }).isVisible(), true);
    await page.getByRole('button', { name: 'OK' }).click();
    await waitFor('the window closed by the page', () => bridge.invokes('window|close').at(-1)?.reply());
    await sender.page.close();
    await page.close();
  });
});
