// One function per command of the signed-in user and the file-monitor plugin; replies and
// rejections pass through unchanged.

import { host as defaultHost, type HostApi } from './host';
import type { UserRecord } from './stores/user';

export type MonitorConfigRequest = Record<string, unknown>;

export function createPluginCommands(host: HostApi) {
  return {
    setCurrentUser: (user: UserRecord) =>
      host.invoke<null>('set_current_user', {
        userId: user.user_id,
        username: user.username ?? null,
        token: user.token ?? null,
        email: user.email ?? null,
        natsSecret: user.nats_secret ?? null,
      }),
    getCurrentUser: () => host.invoke<UserRecord | null>('get_current_user'),
    clearCurrentUser: () => host.invoke<null>('clear_current_user'),
    createMonitorConfig: (request: MonitorConfigRequest) => host.invoke('create_monitor_config', { request }),
    updateMonitorConfig: (id: string, request: MonitorConfigRequest) =>
      host.invoke('update_monitor_config', { id, request }),
    deleteMonitorConfig: (id: string) => host.invoke<null>('delete_monitor_config', { id }),
    listMonitorConfigs: () => host.invoke<unknown[]>('list_monitor_configs'),
    toggleConfigEnabled: (id: string, enabled: boolean) => host.invoke('toggle_config_enabled', { id, enabled }),
    getMonitorStatus: () => host.invoke('get_monitor_status'),
    autoStartMonitorsIfLoggedIn: () => host.invoke<null>('auto_start_monitors_if_logged_in'),
    fetchAvailableFlows: () => host.invoke<unknown[]>('fetch_available_flows'),
    getPluginInfo: () => host.invoke('get_plugin_info'),
  };
}

export type PluginCommands = ReturnType<typeof createPluginCommands>;

const commands: PluginCommands = createPluginCommands(defaultHost);
export const {
  setCurrentUser,
  getCurrentUser,
  clearCurrentUser,
  createMonitorConfig,
  updateMonitorConfig,
  deleteMonitorConfig,
  listMonitorConfigs,
  toggleConfigEnabled,
  getMonitorStatus,
  autoStartMonitorsIfLoggedIn,
  fetchAvailableFlows,
  getPluginInfo,
} = commands;
