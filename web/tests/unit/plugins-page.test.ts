import { describe, expect, it } from 'vitest';
import { createPluginsModel, emptyForm, flowName, pluginRunning } from '../../src/plugins/plugins-model';
import { createPluginCommands } from '../../src/plugin-commands';
import { FakeHost, flush } from './fake-host';
import { quiet, recorder, zh } from './page-support';

const config = { id: 'c1', name: 'Docs', monitor_path: '/d', file_types: ['.pdf'], flow_id: 'f1', flow_type: '', variable_name: null, enabled: true };

function setup(user: unknown) {
  const host = new FakeHost();
  const notify = recorder();
  for (const cmd of ['list_monitor_configs', 'fetch_available_flows']) host.answers.set(cmd, () => []);
  host.answers.set('get_monitor_status', () => ({ total_configs: 1, enabled_configs: 1, active_monitors: 1, is_monitoring: true }));
  let folder: string | null = '/picked';
  const model = createPluginsModel({
    commands: createPluginCommands(host),
    userStore: { getUser: async () => user as never },
    pickFolder: async () => folder,
    notify,
    t: zh,
    log: quiet,
  });
  return { host, notify, model, setFolder: (f: string | null) => (folder = f) };
}

describe('plugins page', () => {
  it('without a signed-in user warns, stays stopped, and still loads configurations, status and flows', async () => {
    const { host, notify, model } = setup(null);
    await model.start();
    expect(notify.shown).toEqual([['warning', '请先登录后再使用插件功能']]);
    expect(host.commands('get_plugin_info')).toEqual([]);
    expect(['list_monitor_configs', 'get_monitor_status', 'fetch_available_flows'].map((c) => host.commands(c).length)).toEqual([1, 1, 1]);
    expect(pluginRunning(model.store.get())).toBe(false);
  });

  it('with a user asks for the plugin information; its status wins over the monitor status', async () => {
    const { host, model } = setup({ user_id: 'u1' });
    host.answers.set('get_plugin_info', () => ({ name: 'file_monitor', status: 'stopped' }));
    await model.start();
    expect(pluginRunning(model.store.get())).toBe(false);
    expect(pluginRunning({ ...model.store.get(), pluginStatus: null })).toBe(true);
  });

  it('names a bound flow that the flow list lacks by its id', () => {
    expect(flowName(config, [{ id: 'f2', name: 'Other' }])).toBe('f1');
    expect(flowName(config, [{ id: 'f1', name: 'Summarise' }])).toBe('Summarise');
  });

  it('refuses to save an incomplete form and sends nothing', async () => {
    const { host, model } = setup({ user_id: 'u1' });
    model.openCreate();
    model.setForm({ name: '  ' });
    await model.save();
    expect(model.store.get().errors).toEqual({
      name: 'plugins.fileMonitor.ruleNameRequired',
      monitor_path: 'plugins.fileMonitor.rulePathRequired',
      file_types: 'plugins.fileMonitor.ruleTypesRequired',
      flow_id: 'plugins.fileMonitor.ruleFlowRequired',
    });
    expect(host.commands('create_monitor_config')).toEqual([]);
    expect(model.store.get().dialogOpen).toBe(true);
  });

  it('creates from the form with a typed file type and the workflow type for a flow without one', async () => {
    const { host, notify, model } = setup({ user_id: 'u1' });
    host.answers.set('create_monitor_config', ({ request }) => request);
    model.openCreate();
    await model.chooseFolder();
    model.setForm({ name: 'Docs', file_types: ['.pdf', '.weird'], flow_id: 'f9' });
    model.setFlowType('');
    await model.save();
    expect(host.commands('create_monitor_config')[0].args).toEqual({
      request: { name: 'Docs', monitor_path: '/picked', file_types: ['.pdf', '.weird'], flow_id: 'f9', flow_type: 'workflow', variable_name: null, enabled: true },
    });
    expect(notify.shown).toEqual([['success', '配置已创建']]);
    expect(model.store.get()).toMatchObject({ dialogOpen: false, form: emptyForm() });
    expect(host.commands('list_monitor_configs')).toHaveLength(1);
    expect(host.commands('get_monitor_status')).toHaveLength(1);
  });

  it('a refused save shows the backend text and keeps the dialog with what was typed', async () => {
    const { host, notify, model } = setup({ user_id: 'u1' });
    host.answers.set('update_monitor_config', () => {
      throw '配置名称不能为空';
    });
    model.openEdit(config);
    model.setForm({ name: 'Renamed' });
    await model.save();
    expect(host.commands('update_monitor_config')[0].args.id).toBe('c1');
    expect(notify.shown).toEqual([['error', '保存失败: 配置名称不能为空']]);
    expect(model.store.get()).toMatchObject({ dialogOpen: true, editId: 'c1' });
    expect(model.store.get().form.name).toBe('Renamed');
    expect(model.store.get().form.flow_type).toBe('workflow');
  });

  it('editing then cancelling changes nothing, and the next new config starts empty', async () => {
    const { host, model } = setup({ user_id: 'u1' });
    model.openEdit(config);
    model.setForm({ name: 'Changed' });
    model.cancel();
    model.openCreate();
    expect(model.store.get()).toMatchObject({ editId: null, form: emptyForm(), dialogOpen: true });
    expect(host.calls).toEqual([]);
  });

  it('a toggle reports its direction and reloads; a refusal is shown', async () => {
    const { host, notify, model } = setup({ user_id: 'u1' });
    host.answers.set('toggle_config_enabled', ({ enabled }) => {
      if (!enabled) throw '配置不存在: c1';
      return null;
    });
    await model.toggle(config, true);
    await model.toggle(config, false);
    expect(notify.shown).toEqual([['success', '已启用监控'], ['error', '操作失败: 配置不存在: c1']]);
    expect(host.commands('list_monitor_configs')).toHaveLength(1);
  });

  it('the flow selector loads once and words a failure by its message or the fallback', async () => {
    for (const [rejection, shown] of [[{ message: 'HTTP 401' }, 'HTTP 401'], ['offline', '获取Flow列表失败']] as const) {
      const { host, model } = setup({ user_id: 'u1' });
      host.answers.set('fetch_available_flows', () => {
        throw rejection;
      });
      await model.loadSelectorFlows();
      await model.loadSelectorFlows();
      await flush();
      expect(host.commands('fetch_available_flows')).toHaveLength(1);
      expect(model.store.get().selectorError).toBe(shown);
    }
  });
});
