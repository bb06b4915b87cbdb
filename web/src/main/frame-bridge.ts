// The main page's side of the window-message bridge to the framed platform application.

import {
  ALLOWED_FRAME_COMMANDS,
  CHAT_PATH,
  DesktopToFrame,
  DragDropEvents,
  FrameToDesktop,
  type DesktopMessage,
} from '../bridge-protocol';
import type { MessageKind } from '../dialogs';
import { errorText } from '../errors';
import type { EventHandler, HostApi, UnlistenFn } from '../host';
import type { Translate } from '../i18n/translate';
import type { SessionPayload, UserStore } from '../stores/user';

export interface PostTarget {
  postMessage(message: unknown, targetOrigin: string): void;
}

export interface FrameElement {
  readonly contentWindow: PostTarget | null;
  getBoundingClientRect(): { left: number; top: number };
}

export interface FrameMessageEvent {
  readonly origin: string;
  readonly data: unknown;
  readonly source: PostTarget | null | unknown;
}

export interface BridgeTiming {
  logoutFallbackMs: number;
  oauthAttempts: number;
  oauthRetryMs: number;
}

export const DEFAULT_BRIDGE_TIMING: BridgeTiming = { logoutFallbackMs: 5000, oauthAttempts: 5, oauthRetryMs: 600 };

export interface FrameBridgeDeps {
  host: HostApi;
  getFrame(): FrameElement | null;
  getFrameOrigin(): string;
  userStore: Pick<UserStore, 'syncUserSession' | 'clearUser'>;
  loadPluginCommands(): Promise<{ autoStartMonitorsIfLoggedIn(): Promise<unknown> }>;
  applyLocale(locale: string): Promise<void>;
  showMessage(title: string, message: string, kind: MessageKind): Promise<void>;
  t: Translate;
  /** Handlers of the two mount-time events that belong to the page rather than to the bridge. */
  onReloadIframe?(): void;
  onAceStarted?(payload: unknown): void;
  log?: Pick<Console, 'log' | 'warn' | 'error'>;
  timing?: BridgeTiming;
}

export interface FrameBridge {
  handleMessage(event: FrameMessageEvent): void;
  /** Subscribes to the desktop events, in the order the page relies on. */
  start(): Promise<void>;
  /** Ends every subscription and timer; the bridge does nothing afterwards. */
  stop(): void;
}

type Obj = Record<string, unknown>;
const asObject = (v: unknown): Obj | null => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);
const nonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';
const hasPostMessage = (v: unknown): v is PostTarget =>
  !!v && typeof (v as { postMessage?: unknown }).postMessage === 'function';

export function createFrameBridge(deps: FrameBridgeDeps): FrameBridge {
  const { host, getFrame, getFrameOrigin, userStore, t } = deps;
  const log = deps.log ?? console;
  const timing = deps.timing ?? DEFAULT_BRIDGE_TIMING;

  let stopped = false;
  let logoutTimer: ReturnType<typeof setTimeout> | null = null;
  const retryTimers = new Set<ReturnType<typeof setTimeout>>();
  const fixedSubscriptions: UnlistenFn[] = [];
  // Null marks a subscription whose listen is still in flight, so a repeated request cannot
  // create a second forward meanwhile.
  const forwarded = new Map<string, UnlistenFn | null>();

  const clearLogoutTimer = () => {
    if (logoutTimer !== null) clearTimeout(logoutTimer);
    logoutTimer = null;
  };

  /** Posts into the frame; false when there is no frame document or no trusted origin. */
  const postToFrame = (message: DesktopMessage): boolean => {
    const origin = getFrameOrigin();
    const target = getFrame()?.contentWindow;
    if (!origin || !target) return false;
    target.postMessage(message, origin);
    return true;
  };

  const safePost = (message: DesktopMessage): boolean => {
    try {
      return postToFrame(message);
    } catch (e) {
      log.error('[App] postMessage into the frame failed:', e);
      return false;
    }
  };

  const forwardEventToFrame = (eventName: string, payload: unknown) => {
    safePost({ type: DesktopToFrame.desktopEvent, eventName, payload });
  };

  const exitApp = () => {
    host.invoke('exit_app').catch((e) => log.error('[App] exit_app failed:', e));
  };

  const openUrl = (url: string) => {
    host.invoke('shell_open', { url }).catch((e) => log.error('[App] Failed to open url:', errorText(e)));
  };

  const show = (title: string, message: string, kind: MessageKind) =>
    deps.showMessage(title, message, kind).catch((e) => log.error('[App] message dialog failed:', e));

  const runCommand = (msg: Obj, reply: ((r: Obj) => void) | null) => {
    const command = msg.command as string;
    const requestId = msg.requestId;
    const send = (result: Obj) => {
      if (!reply || stopped) return;
      try {
        reply({ type: DesktopToFrame.commandResult, requestId, ...result });
      } catch (e) {
        log.error('[App] posting a command result failed:', e);
      }
    };
    if (!ALLOWED_FRAME_COMMANDS.includes(command)) {
      send({ ok: false, error: `Command not allowed: ${command}` });
      return;
    }
    host.invoke(command, asObject(msg.args) ?? {}).then(
      (data) => send({ ok: true, data }),
      (e) => send({ ok: false, error: errorText(e) }),
    );
  };

  // Events the bridge forwards into the frame whatever the frame asks for: a subscription of the
  // frame to one of them would deliver each of its events twice.
  const alwaysForwarded = new Set<string>([
    'skill:install-progress',
    'mcp:install-progress',
    DragDropEvents.enter,
    DragDropEvents.over,
    DragDropEvents.leave,
    DragDropEvents.drop,
  ]);

  const subscribeForFrame = (eventName: string) => {
    if (forwarded.has(eventName) || alwaysForwarded.has(eventName)) return;
    forwarded.set(eventName, null);
    host.listen(eventName, ({ payload }) => forwardEventToFrame(eventName, payload)).then(
      (unlisten) => {
        if (stopped || !forwarded.has(eventName)) unlisten();
        else forwarded.set(eventName, unlisten);
      },
      (e) => {
        forwarded.delete(eventName);
        log.error('[App] subscribing for the frame failed:', eventName, e);
      },
    );
  };

  const syncSession = async (payload: Obj) => {
    try {
      await userStore.syncUserSession(payload as unknown as SessionPayload);
    } catch (e) {
      log.error('[App] syncUserSession failed:', e);
    }
    try {
      const commands = await deps.loadPluginCommands();
      await commands.autoStartMonitorsIfLoggedIn();
      log.log('[App] Auto-started file monitors after login');
    } catch (e) {
      log.warn('[App] Failed to auto-start monitors:', e);
    }
  };

  const handleMessage = (event: FrameMessageEvent) => {
    if (stopped) return;
    const origin = getFrameOrigin();
    if (!origin || event.origin !== origin) {
      log.warn('[App] Ignored message from unexpected origin:', event.origin);
      return;
    }
    const msg = asObject(event.data);
    const type = msg?.type;
    // Payloads carry tokens, secrets and callback parameters: only the type reaches the console.
    log.log('[App] frame message:', type);
    if (!msg) return;
    const payload = asObject(msg.payload);
    switch (type) {
      case FrameToDesktop.localeChange:
        if (typeof msg.locale === 'string') {
          const locale = msg.locale;
          (async () => deps.applyLocale(locale))().catch((e) => log.warn('[App] applyLocale failed:', e));
        }
        return;
      case FrameToDesktop.logoutAck:
        clearLogoutTimer();
        return;
      case FrameToDesktop.exitApp:
        clearLogoutTimer();
        exitApp();
        return;
      case FrameToDesktop.invokeCommand: {
        if (typeof msg.command !== 'string') return;
        const source = event.source;
        const reply = hasPostMessage(source) ? (r: Obj) => source.postMessage(r, origin) : null;
        runCommand(msg, reply);
        return;
      }
      case FrameToDesktop.syncUserSession:
        // A session without a user id would be stored as the user "undefined".
        if (payload && payload.userId !== undefined && payload.userId !== null) void syncSession(payload);
        return;
      case FrameToDesktop.userLogout:
        void userStore.clearUser();
        return;
      case FrameToDesktop.openUrl:
        if (nonEmptyText(payload?.url)) openUrl(payload.url);
        return;
      case FrameToDesktop.openExternalUrl:
        if (nonEmptyText(msg.url)) {
          log.warn('[App] OPEN_EXTERNAL_URL is deprecated, use OPEN_URL');
          openUrl(msg.url);
        }
        return;
      case FrameToDesktop.navigate:
        if (nonEmptyText(payload?.path)) safePost({ type: DesktopToFrame.navigate, payload: { path: payload.path } });
        return;
      case FrameToDesktop.subscribeEvent:
        if (nonEmptyText(msg.eventName)) subscribeForFrame(msg.eventName);
        return;
      default:
        return;
    }
  };

  const onLogoutRequest: EventHandler = ({ payload }) => {
    const shouldExit = asObject(payload)?.should_exit_after_logout === true;
    if (shouldExit) {
      clearLogoutTimer();
      logoutTimer = setTimeout(() => {
        logoutTimer = null;
        log.warn('[App] logout fallback timeout, force exit_app');
        exitApp();
      }, timing.logoutFallbackMs);
    }
    if (!safePost({ type: DesktopToFrame.triggerLogout, shouldExitAfterLogout: shouldExit })) {
      log.warn('[App] mainFrame not ready when emitting TRIGGER_LOGOUT, rely on fallback timer');
    }
  };

  const onForceLogout: EventHandler = async () => {
    await show(t('app.forceLogoutTitle'), t('app.forceLogoutMsg'), 'warning');
    if (stopped) return;
    if (!safePost({ type: DesktopToFrame.triggerLogout, reason: 'force_logout' })) {
      log.warn('[SSO][④] mainFrame 不可用，无法通知 iframe 登出');
    }
  };

  const deliverOAuth = (payload: Obj, attempt: number) => {
    if (stopped) return;
    if (safePost({ type: DesktopToFrame.oauthCallback, provider: payload.provider, params: payload.params })) return;
    if (attempt < timing.oauthAttempts) {
      log.warn(`[DeepLink] mainFrame 未就绪，${timing.oauthRetryMs}ms 后重试 (${attempt}/${timing.oauthAttempts})`);
      const timer = setTimeout(() => {
        retryTimers.delete(timer);
        deliverOAuth(payload, attempt + 1);
      }, timing.oauthRetryMs);
      retryTimers.add(timer);
      return;
    }
    log.error('[DeepLink] OAuth callback 投递失败：mainFrame 始终未就绪');
    void show(t('app.loginCallbackFailedTitle'), t('app.loginCallbackFailedMsg'), 'error');
  };

  const onDeepLinkError: EventHandler = ({ payload }) => {
    const p = asObject(payload) ?? {};
    const action = p.action ?? t('app.deepLinkActionDefault');
    const detail = p.message ?? p.code ?? '';
    void show(t('app.deepLinkErrorTitle'), t('app.deepLinkErrorMsg', { action: String(action), detail: String(detail) }), 'warning');
  };

  const navigateToChat: EventHandler = () => {
    safePost({ type: DesktopToFrame.navigate, payload: { path: CHAT_PATH } });
  };

  const forwardAs =
    (eventName: string): EventHandler =>
    ({ payload }) =>
      forwardEventToFrame(eventName, payload);

  // Positions arrive relative to the page; the framed application needs them relative to itself.
  const forwardDrag =
    (eventName: string): EventHandler =>
    ({ payload }) => {
      const p = asObject(payload);
      const position = asObject(p?.position);
      const frame = getFrame();
      if (p && position && typeof position.x === 'number' && typeof position.y === 'number' && frame) {
        const rect = frame.getBoundingClientRect();
        forwardEventToFrame(eventName, {
          ...p,
          position: { ...position, x: position.x - rect.left, y: position.y - rect.top },
        });
      } else {
        forwardEventToFrame(eventName, payload);
      }
    };

  const subscriptions: [string, EventHandler][] = [
    ['logout-request', onLogoutRequest],
    ['reload-iframe', () => deps.onReloadIframe?.()],
    ['ace-started', ({ payload }) => deps.onAceStarted?.(payload)],
    ['skill:install-progress', forwardAs('skill:install-progress')],
    ['mcp:install-progress', forwardAs('mcp:install-progress')],
    ['run-flow', navigateToChat],
    ['install-template', navigateToChat],
    [DragDropEvents.enter, forwardDrag(DragDropEvents.enter)],
    [DragDropEvents.over, forwardDrag(DragDropEvents.over)],
    [DragDropEvents.leave, () => forwardEventToFrame(DragDropEvents.leave, null)],
    [DragDropEvents.drop, forwardDrag(DragDropEvents.drop)],
    ['deep-link://oauth-callback', ({ payload }) => deliverOAuth(asObject(payload) ?? {}, 1)],
    ['deep-link://error', onDeepLinkError],
    ['force_logout', onForceLogout],
  ];

  return {
    handleMessage,
    async start() {
      for (const [name, handler] of subscriptions) {
        if (stopped) return;
        try {
          const unlisten = await host.listen(name, handler);
          if (stopped) unlisten();
          else fixedSubscriptions.push(unlisten);
        } catch (e) {
          log.error('[App] listen failed:', name, e);
        }
      }
    },
    stop() {
      stopped = true;
      clearLogoutTimer();
      for (const timer of retryTimers) clearTimeout(timer);
      retryTimers.clear();
      for (const unlisten of fixedSubscriptions.splice(0)) unlisten();
      for (const unlisten of forwarded.values()) unlisten?.();
      forwarded.clear();
    },
  };
}
