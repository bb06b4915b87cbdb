import { describe, expect, it } from 'vitest';
import { createPluginCommands, type PluginCommands } from '../../src/plugin-commands';
import { FakeHost } from './fake-host';

describe('plugin command wrappers', () => {
  const cases: [string, (c: PluginCommands) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['setCurrentUser', (c) => c.setCurrentUser({ user_id: 'u1', username: 'ann', token: 't' }), 'set_current_user',
      { userId: 'u1', username: 'ann', token: 't', email: null, natsSecret: null }],
    ['getCurrentUser', (c) => c.getCurrentUser(), 'get_current_user', {}],
    ['clearCurrentUser', (c) => c.clearCurrentUser(), 'clear_current_user', {}],
    ['createMonitorConfig', (c) => c.createMonitorConfig({ name: 'n' }), 'create_monitor_config', { request: { name: 'n' } }],
    ['updateMonitorConfig', (c) => c.updateMonitorConfig('i', { name: 'n' }), 'update_monitor_config', { id: 'i', request: { name: 'n' } }],
    ['deleteMonitorConfig', (c) => c.deleteMonitorConfig('i'), 'delete_monitor_config', { id: 'i' }],
    ['listMonitorConfigs', (c) => c.listMonitorConfigs(), 'list_monitor_configs', {}],
    ['toggleConfigEnabled', (c) => c.toggleConfigEnabled('i', false), 'toggle_config_enabled', { id: 'i', enabled: false }],
    ['getMonitorStatus', (c) => c.getMonitorStatus(), 'get_monitor_status', {}],
    ['autoStartMonitorsIfLoggedIn', (c) => c.autoStartMonitorsIfLoggedIn(), 'auto_start_monitors_if_logged_in', {}],
    ['fetchAvailableFlows', (c) => c.fetchAvailableFlows(), 'fetch_available_flows', {}],
    ['getPluginInfo', (c) => c.getPluginInfo(), 'get_plugin_info', {}],
  ];

  it.each(cases)('%s sends its command and passes the reply and rejection through', async (_name, call, cmd, args) => {
    const host = new FakeHost();
    const commands = createPluginCommands(host);
    const reply = { some: 'reply' };
    const pending = call(commands);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
    host.calls[0].resolve(reply);
    await expect(pending).resolves.toBe(reply);

    const rejection = { type: 'generic', message: '操作失败: x' };
    const failing = call(commands);
    host.calls[1].reject(rejection);
    await expect(failing).rejects.toBe(rejection);
  });
});
