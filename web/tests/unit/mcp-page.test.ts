import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MCP_TIMING, createMcpModel, serverActions, stateTag } from '../../src/mcp/mcp-model';
import { arrayFromText, emptyArgs, formFields, objectFromText } from '../../src/mcp/tool-form';
import { FakeHost, flush } from './fake-host';
import { quiet, recorder, zh } from './page-support';

const server = (extra: object) => ({ name: 'fs', display_name: '', launch_type: 'npx', state: 'stopped', install_status: 'installed', is_builtin: false, tool_count: 0, ...extra });

function setup() {
  const host = new FakeHost();
  const notify = recorder();
  const model = createMcpModel({ host, notify, t: zh, log: quiet });
  return { host, notify, model };
}

describe('MCP page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('announces itself only after its first list load and with its progress listener in place', async () => {
    const { host, model } = setup();
    const starting = model.start();
    await flush();
    expect(host.emitted).toEqual([]);
    host.commands('list_mcps_cmd')[0].reject('功能尚未实现: list_mcps_cmd');
    const stop = await starting;
    expect(host.listenerCount('mcp:install-progress')).toBe(1);
    expect(host.emitted).toEqual([{ event: 'mcp:window-ready', payload: {}, target: null }]);
    stop();
    expect(host.listenerCount('mcp:install-progress')).toBe(0);
  });

  it('a list call that does not answer in 5 s keeps the old list and tells nobody', async () => {
    const { host, notify, model } = setup();
    host.answers.set('list_mcps_cmd', () => [server({})]);
    await model.loadList(true);
    host.answers.delete('list_mcps_cmd');
    const loading = model.loadList(true);
    vi.advanceTimersByTime(MCP_TIMING.listTimeoutMs);
    await loading;
    expect(model.store.get().servers.map((s) => s.name)).toEqual(['fs']);
    expect(notify.shown).toEqual([]);
    expect(model.store.get().loading).toBe(false);

    host.answers.set('list_mcps_cmd', () => {
      throw { type: 'generic', message: 'boom' };
    });
    await model.loadList(true);
    await model.loadList(false);
    expect(notify.shown).toEqual([['error', '加载失败: boom']]);
  });

  it('a start that does not answer in 35 s fails with the time-out text and loads again', async () => {
    const { host, notify, model } = setup();
    const starting = model.startServer('fs');
    await flush();
    vi.advanceTimersByTime(MCP_TIMING.startTimeoutMs);
    await flush();
    expect(notify.shown).toEqual([['error', '启动失败: 启动超时，请检查 MCP 进程是否正常']]);
    expect(host.commands('list_mcps_cmd')).toHaveLength(1);
    host.commands('list_mcps_cmd')[0].resolve([]);
    await starting;
    expect(model.store.get().starting).toEqual({});
  });

  it('adds a pasted server under the typed name, installing only when it needs it', async () => {
    for (const requires_install of [false, true]) {
      const { host, notify, model } = setup();
      host.answers.set('parse_mcp_json', () => ({ name: 'filesystem', launch_type: 'npx', identifier: 'x', requires_install, env_keys: [] }));
      host.answers.set('add_mcp_cmd', () => null);
      host.answers.set('install_mcp_cmd', () => null);
      host.answers.set('list_mcps_cmd', () => []);
      model.setJsonText('{"mcpServers":{}}');
      await model.parse();
      model.setCustomName('  mine ');
      await model.confirmAdd();
      expect(host.commands('add_mcp_cmd')[0].args).toEqual({ name: 'mine', json: '{"mcpServers":{}}' });
      expect(host.commands('install_mcp_cmd').map((c) => c.args)).toEqual(requires_install ? [{ name: 'mine' }] : []);
      expect(notify.shown).toEqual([['success', 'mine 已添加']]);
      expect(model.store.get()).toMatchObject({ jsonText: '', preview: null, customName: '' });
    }
  });

  it('a failed add keeps the pasted text and the preview', async () => {
    const { host, notify, model } = setup();
    host.answers.set('parse_mcp_json', () => ({ name: 'filesystem', requires_install: false }));
    host.answers.set('add_mcp_cmd', () => {
      throw "MCP 'filesystem' already exists";
    });
    model.setJsonText('{}');
    await model.parse();
    await model.confirmAdd();
    expect(notify.shown).toEqual([['error', "添加失败: MCP 'filesystem' already exists"]]);
    expect(model.store.get().preview?.name).toBe('filesystem');
    expect(model.store.get().jsonText).toBe('{}');
  });

  it('a finished install that failed shows as failed and leaves 3 s later', async () => {
    const { host, model } = setup();
    host.answers.set('list_mcps_cmd', () => []);
    await model.start();
    host.fire('mcp:install-progress', { task_id: 't', name: 'fs', step: 'error', message: 'x', done: true, error: 'x' });
    expect(model.store.get().tasks.t.error).toBe('x');
    vi.advanceTimersByTime(MCP_TIMING.taskDropMs);
    expect(model.store.get().tasks).toEqual({});
  });

  it.each([
    [server({ is_builtin: true, state: 'running' }), ['test']],
    [server({ is_builtin: true, state: 'stopped' }), []],
    [server({ state: 'stopped', install_status: 'failed' }), ['retryInstall', 'start', 'uninstall']],
    [server({ state: 'error' }), ['start', 'uninstall']],
    [server({ state: 'running' }), ['stop', 'test', 'uninstall']],
    [server({ state: 'installing' }), ['uninstall']],
  ])('%j offers %j', (item, actions) => expect(serverActions(item)).toEqual(actions));

  it.each([
    ['running', 'green', '运行中'],
    ['idle', 'default', '空闲'],
    ['installing', 'blue', '安装中'],
    ['paused', 'default', 'paused'],
  ])('state %s is a %s tag %s', (state, color, label) => expect(stateTag(state, zh)).toEqual({ color, label }));
});

describe('MCP tool test', () => {
  const schema = {
    properties: {
      path: { type: 'string', description: 'where' },
      mode: { enum: ['r', 'w'] },
      depth: { type: 'integer', minimum: 1, maximum: 5 },
      tags: { type: 'array' },
      opts: { type: 'object' },
      any: {},
    },
    required: ['path'],
  };

  it('builds one field per property in schema order, with its label, kind and bounds', () => {
    const fields = formFields(schema);
    expect(fields.map((f) => [f.name, f.kind, f.label, f.required])).toEqual([
      ['path', 'string', 'path (string) — where', true],
      ['mode', 'enum', 'mode', false],
      ['depth', 'number', 'depth (integer)', false],
      ['tags', 'array', 'tags (array)', false],
      ['opts', 'object', 'opts (object)', false],
      ['any', 'text', 'any', false],
    ]);
    expect(fields[2]).toMatchObject({ min: 1, max: 5 });
    expect(formFields({})).toEqual([]);
    expect(emptyArgs(schema)).toEqual({ tags: [], opts: {} });
  });

  it.each([
    ['a\n\n b \n', ['a', 'b']],
    ['', []],
  ])('array text %j is sent as %j', (text, value) => expect(arrayFromText(text)).toEqual(value));

  it.each([
    ['{"a":1}', { a: 1 }],
    ['not json', {}],
    ['   ', {}],
  ])('object text %j is sent as %j', (text, value) => expect(objectFromText(text)).toEqual(value));

  it('runs the chosen tool with only the values given, and shows a refusal as text', async () => {
    const host = new FakeHost();
    const model = createMcpModel({ host, notify: recorder(), t: zh, log: quiet });
    host.answers.set('list_mcp_tools_cmd', () => [{ name: 'read', description: 'reads', input_schema: schema }]);
    await model.openTest(server({ state: 'running' }));
    model.chooseTool('read');
    model.setArg('path', '/tmp');
    host.answers.set('call_mcp_tool_cmd', () => {
      throw 'tool failed';
    });
    await model.runTest();
    expect(host.commands('call_mcp_tool_cmd')[0].args).toEqual({ name: 'fs', toolName: 'read', args: { path: '/tmp', tags: [], opts: {} } });
    expect(model.store.get().test.result).toEqual({ ok: false, error: 'tool failed' });
    model.closeTest();
    expect(model.store.get().test).toMatchObject({ open: false, tools: [], toolName: null, result: null });
  });
});
