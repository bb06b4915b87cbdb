import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DesktopToFrame, DragDropEvents, FrameToDesktop } from '../../src/bridge-protocol';
import { createFrameBridge, type FrameElement } from '../../src/main/frame-bridge';
import { frameOrigin, mainAppUrl } from '../../src/main/frame-origin';
import { translate } from '../../src/i18n/translate';
import { createPluginCommands } from '../../src/plugin-commands';
import { createUserStore } from '../../src/stores/user';
import { FakeHost, flush } from './fake-host';

const PLATFORM = 'https://platform.example';
const quiet = { log: () => undefined, warn: vi.fn(), error: vi.fn() };

function setup(options: { frame?: boolean; origin?: string } = {}) {
  const host = new FakeHost();
  const frameWindow = { postMessage: vi.fn() };
  let frame: FrameElement | null =
    options.frame === false ? null : { contentWindow: frameWindow, getBoundingClientRect: () => ({ left: 0, top: 40 }) };
  const dialogs: { title: string; message: string; kind: string }[] = [];
  const log = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const applyLocale = vi.fn(async (_locale: string) => undefined);
  const bridge = createFrameBridge({
    host,
    getFrame: () => frame,
    getFrameOrigin: () => options.origin ?? PLATFORM,
    userStore: createUserStore(host, quiet),
    loadPluginCommands: async () => createPluginCommands(host),
    applyLocale,
    showMessage: async (title, message, kind) => void dialogs.push({ title, message, kind }),
    t: (path, values) => translate('zh-CN', path, values),
    log,
  });
  const fromFrame = (data: unknown, origin = PLATFORM) => bridge.handleMessage({ origin, data, source: frameWindow });
  const posted = () => frameWindow.postMessage.mock.calls.map(([msg]) => msg);
  return {
    host,
    bridge,
    frameWindow,
    dialogs,
    log,
    applyLocale,
    fromFrame,
    posted,
    setFrame: (f: FrameElement | null) => (frame = f),
  };
}

describe('frame origin', () => {
  it.each([
    ['https://platform.example/', 'https://platform.example'],
    ['https://platform.example:8443/api', 'https://platform.example:8443'],
    ['http://127.0.0.1:5173', 'http://127.0.0.1:5173'],
    ['http://localhost:8080/', 'http://localhost:8080'],
    ['http://platform.example', ''],
    ['ws://127.0.0.1:1', ''],
    ['file:///etc/passwd', ''],
    ['not an address', ''],
    ['', ''],
  ])('%j gives %j', (baseUrl, origin) => {
    expect(frameOrigin(baseUrl)).toBe(origin);
  });

  it('gives the frame an address only for a trusted origin', () => {
    expect(mainAppUrl('https://platform.example/')).toBe('https://platform.example/main_app/');
    expect(mainAppUrl('')).toBeNull();
    expect(mainAppUrl('http://platform.example')).toBeNull();
  });
});

describe('command invocation', () => {
  it.each(['exit_app', 'set_current_user', 'logout_and_exit', 'toString', ''])('refuses %j', async (command) => {
    const s = setup();
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: 7, command, args: {} });
    await flush();
    expect(s.host.calls).toEqual([]);
    expect(s.frameWindow.postMessage).toHaveBeenCalledWith(
      { type: DesktopToFrame.commandResult, requestId: 7, ok: false, error: `Command not allowed: ${command}` },
      PLATFORM,
    );
  });

  it('pairs results that arrive out of order by request id and reduces errors to text', async () => {
    const s = setup();
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: 'a', command: 'list_mcps_cmd' });
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: { n: 2 }, command: 'get_config_cmd', args: { x: 1 } });
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: 3, command: 'shell_open', args: { url: 'x' } });
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: 4, command: 'pick_folder_cmd' });
    s.fromFrame({ type: FrameToDesktop.invokeCommand, requestId: 5, command: 'select_files_dialog' });
    const [a, b, c, d, e] = s.host.calls;
    expect(s.host.calls.map((call) => [call.cmd, call.args])).toEqual([
      ['list_mcps_cmd', {}],
      ['get_config_cmd', { x: 1 }],
      ['shell_open', { url: 'x' }],
      ['pick_folder_cmd', {}],
      ['select_files_dialog', {}],
    ]);

    b.resolve({ api_base_url: 'b' });
    await flush();
    c.reject({ type: 'generic', message: '操作失败: refused' });
    d.reject('plain text');
    e.reject(42);
    await flush();
    a.resolve(['first']);
    await flush();

    const result = (requestId: unknown, rest: object) => ({ type: DesktopToFrame.commandResult, requestId, ...rest });
    expect(s.posted()).toEqual([
      result({ n: 2 }, { ok: true, data: { api_base_url: 'b' } }),
      result(3, { ok: false, error: '操作失败: refused' }),
      result(4, { ok: false, error: 'plain text' }),
      result(5, { ok: false, error: '42' }),
      result('a', { ok: true, data: ['first'] }),
    ]);
  });

  it('runs a command from a message without a sender but answers nobody', async () => {
    const s = setup();
    s.bridge.handleMessage({
      origin: PLATFORM,
      data: { type: FrameToDesktop.invokeCommand, requestId: 1, command: 'list_mcps_cmd' },
      source: null,
    });
    s.host.calls[0].resolve([]);
    await flush();
    expect(s.host.commands('list_mcps_cmd')).toHaveLength(1);
    expect(s.frameWindow.postMessage).not.toHaveBeenCalled();
  });
});

describe('session sync', () => {
  it('stores the session, then starts the monitors, even when storing fails', async () => {
    for (const storeFails of [false, true]) {
      const s = setup();
      s.fromFrame({
        type: FrameToDesktop.syncUserSession,
        payload: { userId: 42, username: 'ann', token: 'tok', natsSecret: 'sec' },
      });
      await flush();
      expect(s.host.calls.map((c) => c.cmd)).toEqual(['set_current_user']);
      expect(s.host.calls[0].args).toStrictEqual({ userId: '42', username: 'ann', token: 'tok', natsSecret: 'sec' });

      if (storeFails) s.host.calls[0].reject({ type: 'generic', message: 'no' });
      else s.host.calls[0].resolve(null);
      await flush();
      expect(s.host.calls.map((c) => [c.cmd, c.args])).toEqual([
        ['set_current_user', expect.anything()],
        ['auto_start_monitors_if_logged_in', {}],
      ]);
    }
  });

  it('ignores a sync without a payload or without a user id', async () => {
    const s = setup();
    s.fromFrame({ type: FrameToDesktop.syncUserSession });
    s.fromFrame({ type: FrameToDesktop.syncUserSession, payload: { username: 'ann', token: 't' } });
    await flush();
    expect(s.host.calls).toEqual([]);
  });
});

describe('origin check', () => {
  const messages = [
    { type: FrameToDesktop.syncUserSession, payload: { userId: 1, token: 't' } },
    { type: FrameToDesktop.invokeCommand, requestId: 1, command: 'get_config_cmd' },
    { type: FrameToDesktop.exitApp },
    { type: FrameToDesktop.userLogout },
    { type: FrameToDesktop.openUrl, payload: { url: 'https://x.example' } },
    { type: FrameToDesktop.subscribeEvent, eventName: 'run-flow' },
  ];

  it('ignores every message from another origin', async () => {
    const s = setup();
    for (const msg of messages) {
      s.fromFrame(msg, 'https://evil.example');
      s.fromFrame(msg, 'http://platform.example');
    }
    await flush();
    expect(s.host.calls).toEqual([]);
    expect(s.host.listenerCount()).toBe(0);
    expect(s.frameWindow.postMessage).not.toHaveBeenCalled();
    expect(s.log.warn).toHaveBeenCalledWith('[App] Ignored message from unexpected origin:', 'https://evil.example');
  });

  it('accepts nothing and posts nothing while there is no trusted origin', async () => {
    const s = setup({ origin: '' });
    for (const msg of messages) s.fromFrame(msg, '');
    await s.bridge.start();
    s.host.fire('run-flow', null);
    await flush();
    expect(s.host.calls).toEqual([]);
    expect(s.frameWindow.postMessage).not.toHaveBeenCalled();
  });
});

describe('timed flows', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ends the program 5 s after a logout request unless the frame acknowledges it', async () => {
    const noAck = setup();
    await noAck.bridge.start();
    noAck.host.fire('logout-request', { should_exit_after_logout: true });
    expect(noAck.posted()).toEqual([{ type: DesktopToFrame.triggerLogout, shouldExitAfterLogout: true }]);
    vi.advanceTimersByTime(4999);
    expect(noAck.host.commands('exit_app')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(noAck.host.commands('exit_app')).toHaveLength(1);

    const acked = setup();
    await acked.bridge.start();
    acked.host.fire('logout-request', { should_exit_after_logout: true });
    vi.advanceTimersByTime(3000);
    acked.fromFrame({ type: FrameToDesktop.logoutAck });
    vi.advanceTimersByTime(10000);
    expect(acked.host.commands('exit_app')).toHaveLength(0);

    const noExit = setup();
    await noExit.bridge.start();
    noExit.host.fire('logout-request', { should_exit_after_logout: false });
    vi.advanceTimersByTime(10000);
    expect(noExit.posted()).toEqual([{ type: DesktopToFrame.triggerLogout, shouldExitAfterLogout: false }]);
    expect(noExit.host.commands('exit_app')).toHaveLength(0);
  });

  it('exits once when the frame asks to, cancelling the fallback', async () => {
    const s = setup();
    await s.bridge.start();
    s.host.fire('logout-request', { should_exit_after_logout: true });
    s.fromFrame({ type: FrameToDesktop.exitApp });
    vi.advanceTimersByTime(10000);
    expect(s.host.commands('exit_app')).toHaveLength(1);
  });

  it('keeps the fallback timer when the frame is missing', async () => {
    const s = setup({ frame: false });
    await s.bridge.start();
    s.host.fire('logout-request', { should_exit_after_logout: true });
    expect(s.log.warn).toHaveBeenCalledWith('[App] mainFrame not ready when emitting TRIGGER_LOGOUT, rely on fallback timer');
    vi.advanceTimersByTime(5000);
    expect(s.host.commands('exit_app')).toHaveLength(1);
  });

  it('retries an OAuth callback 5 times 600 ms apart, then reports the failure once', async () => {
    const s = setup({ frame: false });
    await s.bridge.start();
    s.host.fire('deep-link://oauth-callback', { provider: 'gh', params: { code: 'c' } });
    vi.advanceTimersByTime(2399);
    expect(s.dialogs).toEqual([]);
    vi.advanceTimersByTime(1);
    await flush();
    expect(s.log.warn.mock.calls.filter(([m]) => String(m).startsWith('[DeepLink]')).map(([m]) => m)).toEqual(
      [1, 2, 3, 4].map((n) => `[DeepLink] mainFrame 未就绪，600ms 后重试 (${n}/5)`),
    );
    expect(s.dialogs).toEqual([{ title: '登录回调异常', message: translate('zh-CN', 'app.loginCallbackFailedMsg'), kind: 'error' }]);
    vi.advanceTimersByTime(10000);
    await flush();
    expect(s.dialogs).toHaveLength(1);
  });

  it('delivers an OAuth callback at the first retry that finds the frame', async () => {
    const s = setup({ frame: false });
    await s.bridge.start();
    s.host.fire('deep-link://oauth-callback', { provider: 'gh', params: { code: 'c' }, extra: 1 });
    vi.advanceTimersByTime(1000);
    s.setFrame({ contentWindow: s.frameWindow, getBoundingClientRect: () => ({ left: 0, top: 0 }) });
    vi.advanceTimersByTime(199);
    expect(s.posted()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(s.posted()).toEqual([{ type: DesktopToFrame.oauthCallback, provider: 'gh', params: { code: 'c' } }]);
    vi.advanceTimersByTime(10000);
    await flush();
    expect(s.posted()).toHaveLength(1);
    expect(s.dialogs).toEqual([]);
  });
});

describe('desktop events', () => {
  it('makes drag positions relative to the frame and keeps the rest', async () => {
    const s = setup();
    await s.bridge.start();
    for (const name of [DragDropEvents.enter, DragDropEvents.over, DragDropEvents.drop]) {
      s.host.fire(name, { paths: ['/tmp/a.txt'], position: { x: 500, y: 300 } });
    }
    s.host.fire(DragDropEvents.leave, { position: { x: 1, y: 2 } });
    const event = (eventName: string, payload: unknown) => ({ type: DesktopToFrame.desktopEvent, eventName, payload });
    const moved = { paths: ['/tmp/a.txt'], position: { x: 500, y: 260 } };
    expect(s.posted()).toEqual([
      event(DragDropEvents.enter, moved),
      event(DragDropEvents.over, moved),
      event(DragDropEvents.drop, moved),
      event(DragDropEvents.leave, null),
    ]);
  });

  it('forwards subscribed events once per name, and those it forwards anyway only once', async () => {
    const s = setup();
    await s.bridge.start();
    for (const eventName of ['run-flow', 'run-flow', 'skill:install-progress', 'mcp:install-progress', 'custom:thing']) {
      s.fromFrame({ type: FrameToDesktop.subscribeEvent, eventName });
    }
    await flush();
    s.host.fire('run-flow', { flow: 1 });
    s.host.fire('skill:install-progress', { pct: 5 });
    s.host.fire('mcp:install-progress', { pct: 6 });
    s.host.fire('custom:thing', 'x');
    const event = (eventName: string, payload: unknown) => ({ type: DesktopToFrame.desktopEvent, eventName, payload });
    expect(s.posted()).toEqual([
      { type: DesktopToFrame.navigate, payload: { path: '/flow_app/chat' } },
      event('run-flow', { flow: 1 }),
      event('skill:install-progress', { pct: 5 }),
      event('mcp:install-progress', { pct: 6 }),
      event('custom:thing', 'x'),
    ]);
  });

  it('shows deep-link errors with the default action and never posts them', async () => {
    const s = setup();
    await s.bridge.start();
    s.host.fire('deep-link://error', { action: 'install-mcp', message: 'bad sig', code: 'E1' });
    s.host.fire('deep-link://error', { code: 'E2' });
    await flush();
    expect(s.dialogs.map((d) => [d.message, d.kind])).toEqual([
      ['install-mcp 失败：bad sig', 'warning'],
      ['操作 失败：E2', 'warning'],
    ]);
    expect(s.frameWindow.postMessage).not.toHaveBeenCalled();
  });

  it('tells the frame about a forced logout only after the warning was closed', async () => {
    const s = setup();
    let close!: () => void;
    const shown = new Promise<void>((resolve) => (close = resolve));
    const bridge = createFrameBridge({
      host: s.host,
      getFrame: () => ({ contentWindow: s.frameWindow, getBoundingClientRect: () => ({ left: 0, top: 0 }) }),
      getFrameOrigin: () => PLATFORM,
      userStore: createUserStore(s.host, quiet),
      loadPluginCommands: async () => createPluginCommands(s.host),
      applyLocale: async () => undefined,
      showMessage: () => shown,
      t: (path) => path,
      log: quiet,
    });
    await bridge.start();
    s.host.fire('force_logout', { reason: 'x' });
    await flush();
    expect(s.posted()).toEqual([]);
    close();
    await flush();
    expect(s.posted()).toEqual([{ type: DesktopToFrame.triggerLogout, reason: 'force_logout' }]);
  });

  it('ends every subscription when stopped', async () => {
    const s = setup();
    await s.bridge.start();
    s.fromFrame({ type: FrameToDesktop.subscribeEvent, eventName: 'custom:thing' });
    await flush();
    expect(s.host.listenerCount()).toBe(15);
    s.bridge.stop();
    expect(s.host.listenerCount()).toBe(0);
  });
});

describe('other frame messages', () => {
  it('opens addresses, navigates, changes the locale and signs out', async () => {
    const s = setup();
    s.fromFrame({ type: FrameToDesktop.openUrl, payload: { url: 'https://docs.example' } });
    s.fromFrame({ type: FrameToDesktop.openUrl, payload: { url: '' } });
    s.fromFrame({ type: FrameToDesktop.openExternalUrl, url: 'mailto:a@b.example' });
    s.fromFrame({ type: FrameToDesktop.navigate, payload: { path: '/x' } });
    s.fromFrame({ type: FrameToDesktop.navigate, payload: {} });
    s.fromFrame({ type: FrameToDesktop.localeChange, locale: 'en-US' });
    s.fromFrame({ type: FrameToDesktop.userLogout });
    s.fromFrame({ type: 'SOMETHING_ELSE', payload: { secret: 'top-secret-value' } });
    await flush();
    expect(s.host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['shell_open', { url: 'https://docs.example' }],
      ['shell_open', { url: 'mailto:a@b.example' }],
      ['clear_current_user', {}],
    ]);
    expect(s.posted()).toEqual([{ type: DesktopToFrame.navigate, payload: { path: '/x' } }]);
    expect(s.applyLocale).toHaveBeenCalledWith('en-US');
    const logged = JSON.stringify([...s.log.log.mock.calls, ...s.log.warn.mock.calls]);
    expect(logged).not.toContain('top-secret-value');
  });
});
