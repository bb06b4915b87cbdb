// The window-message protocol between the main page and the platform application in its frame.
// Both sides post structured objects with a `type` member; the platform application must use
// exactly these names.

/** Messages the framed application posts to the main page. */
export const FrameToDesktop = {
  localeChange: 'LOCALE_CHANGE',
  logoutAck: 'LOGOUT_ACK',
  exitApp: 'EXIT_APP',
  invokeCommand: 'INVOKE_COMMAND',
  syncUserSession: 'SYNC_USER_SESSION',
  userLogout: 'USER_LOGOUT',
  openUrl: 'OPEN_URL',
  /** Older form of `openUrl` with the address at top level. */
  openExternalUrl: 'OPEN_EXTERNAL_URL',
  navigate: 'navigate',
  subscribeEvent: 'SUBSCRIBE_EVENT',
} as const;

/** Messages the main page posts into the frame. */
export const DesktopToFrame = {
  commandResult: 'COMMAND_RESULT',
  desktopEvent: 'DESKTOP_EVENT',
  triggerLogout: 'TRIGGER_LOGOUT',
  oauthCallback: 'OAUTH_CALLBACK',
  navigate: 'navigate',
} as const;

export interface LocaleChangeMessage {
  type: typeof FrameToDesktop.localeChange;
  locale: string;
}

export interface InvokeCommandMessage {
  type: typeof FrameToDesktop.invokeCommand;
  /** Any value; echoed in the result so concurrent calls can be paired. */
  requestId: unknown;
  command: string;
  args?: Record<string, unknown>;
}

export interface SyncUserSessionMessage {
  type: typeof FrameToDesktop.syncUserSession;
  payload: { userId: string | number; username?: string | null; token?: string | null; natsSecret?: string | null };
}

export interface OpenUrlMessage {
  type: typeof FrameToDesktop.openUrl;
  payload: { url: string };
}

export interface OpenExternalUrlMessage {
  type: typeof FrameToDesktop.openExternalUrl;
  url: string;
}

export interface NavigateMessage {
  type: 'navigate';
  payload: { path: string };
}

export interface SubscribeEventMessage {
  type: typeof FrameToDesktop.subscribeEvent;
  eventName: string;
}

export type FrameMessage =
  | LocaleChangeMessage
  | { type: typeof FrameToDesktop.logoutAck }
  | { type: typeof FrameToDesktop.exitApp }
  | InvokeCommandMessage
  | SyncUserSessionMessage
  | { type: typeof FrameToDesktop.userLogout }
  | OpenUrlMessage
  | OpenExternalUrlMessage
  | NavigateMessage
  | SubscribeEventMessage;

export type CommandResultMessage =
  | { type: typeof DesktopToFrame.commandResult; requestId: unknown; ok: true; data: unknown }
  | { type: typeof DesktopToFrame.commandResult; requestId: unknown; ok: false; error: string };

export interface DesktopEventMessage {
  type: typeof DesktopToFrame.desktopEvent;
  eventName: string;
  payload: unknown;
}

export type TriggerLogoutMessage =
  | { type: typeof DesktopToFrame.triggerLogout; shouldExitAfterLogout: boolean }
  | { type: typeof DesktopToFrame.triggerLogout; reason: 'force_logout' };

export interface OAuthCallbackMessage {
  type: typeof DesktopToFrame.oauthCallback;
  provider: unknown;
  params: unknown;
}

export type DesktopMessage =
  | CommandResultMessage
  | DesktopEventMessage
  | TriggerLogoutMessage
  | OAuthCallbackMessage
  | NavigateMessage;

/**
 * The desktop's drag-and-drop events over the main window, forwarded into the frame under these
 * names. Enter, over and drop carry `{ paths: string[], position: { x, y } }` with the position
 * made relative to the frame; leave carries null.
 */
export const DragDropEvents = {
  enter: 'window://drag-enter',
  over: 'window://drag-over',
  leave: 'window://drag-leave',
  drop: 'window://drag-drop',
} as const;

/** The commands the framed application may run through the bridge; every other is refused. */
export const ALLOWED_FRAME_COMMANDS: readonly string[] = [
  'pick_folder_cmd',
  'select_files_dialog',
  'select_folders_dialog',
  'setup_workdir_ace',
  'setup_flow_aces',
  'cleanup_flow_aces',
  'remove_flow_sandbox',
  'install_skill_cmd',
  'check_skill_updates_cmd',
  'shell_open',
  'get_system_dirs',
  'get_default_security_dirs',
  'install_market_mcp_cmd',
  'add_mcp_cmd',
  'install_mcp_cmd',
  'list_local_skills_cmd',
  'list_mcps_cmd',
  'get_config_cmd',
  'save_file_cmd',
  'get_channel_marker',
  'update_channel_marker',
  'save_clipboard_image',
  'show_settings_window',
  'show_plugins_window',
  'show_skills_window',
  'show_mcp_window',
  'take_pending_run_flow',
  'take_pending_install_template',
  'get_deep_link_scheme',
];

export const CHAT_PATH = '/flow_app/chat';
