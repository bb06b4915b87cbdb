// What the MCP page does: the server list with its actions, adding a server from pasted JSON,
// install progress from elsewhere, and the tool-test dialog.

import type { TagColor } from '../components';
import { errorText } from '../errors';
import type { HostApi, UnlistenFn } from '../host';
import type { Translate } from '../i18n/translate';
import { isInstallProgress, type InstallProgress } from '../pages/install-tasks';
import { TimeoutError, createStore, withKey, withTimeout, type Notifier } from '../pages/store';
import { emptyArgs, type ToolSchema } from './tool-form';

export interface McpServerListItem {
  name: string;
  display_name?: string;
  launch_type?: string;
  state?: string;
  install_status?: string;
  is_builtin?: boolean;
  tool_count?: number;
}

export interface McpInstallInfo {
  name: string;
  launch_type?: string;
  identifier?: string;
  requires_install?: boolean;
  env_keys?: string[];
}

export interface McpToolInfo {
  name: string;
  description?: string;
  input_schema?: ToolSchema;
}

export type TestResult = { ok: true; value: unknown } | { ok: false; error: string };

export interface ToolTest {
  open: boolean;
  server: McpServerListItem | null;
  tools: McpToolInfo[];
  loading: boolean;
  toolName: string | null;
  schema: ToolSchema | null;
  values: Record<string, unknown>;
  texts: Record<string, string>;
  running: boolean;
  result: TestResult | null;
}

export interface McpState {
  servers: McpServerListItem[];
  loading: boolean;
  jsonText: string;
  preview: McpInstallInfo | null;
  customName: string;
  parsing: boolean;
  adding: boolean;
  installing: Record<string, boolean>;
  starting: Record<string, boolean>;
  stopping: Record<string, boolean>;
  uninstalling: Record<string, boolean>;
  tasks: Record<string, InstallProgress>;
  test: ToolTest;
}

export const MCP_TIMING = { listTimeoutMs: 5000, pollMs: 5000, startTimeoutMs: 35000, recheckMs: 1000, taskDropMs: 3000 };

const CLOSED_TEST: ToolTest = {
  open: false,
  server: null,
  tools: [],
  loading: false,
  toolName: null,
  schema: null,
  values: {},
  texts: {},
  running: false,
  result: null,
};

const STATE_LOOK: Record<string, [TagColor, string]> = {
  running: ['green', 'mcp.stateRunning'],
  stopped: ['default', 'mcp.stateStopped'],
  error: ['red', 'mcp.stateError'],
  idle: ['default', 'mcp.stateIdle'],
  installing: ['blue', 'mcp.stateInstalling'],
};

export function stateTag(state: string | undefined, t: Translate): { color: TagColor; label: string } {
  const look = state !== undefined ? STATE_LOOK[state] : undefined;
  return look ? { color: look[0], label: t(look[1]) } : { color: 'default', label: state ?? '' };
}

const LAUNCH_COLORS: Record<string, TagColor> = { npx: 'orange', node: 'green', python: 'blue', builtin: 'cyan' };
export const launchColor = (launchType: string | undefined): TagColor => LAUNCH_COLORS[launchType ?? ''] ?? 'default';

export type ServerAction = 'retryInstall' | 'start' | 'stop' | 'test' | 'uninstall';

export function serverActions(item: McpServerListItem): ServerAction[] {
  const own = !item.is_builtin;
  const actions: ServerAction[] = [];
  if (own && item.install_status === 'failed') actions.push('retryInstall');
  if (own && (item.state === 'stopped' || item.state === 'error')) actions.push('start');
  if (own && item.state === 'running') actions.push('stop');
  if (item.state === 'running') actions.push('test');
  if (own) actions.push('uninstall');
  return actions;
}

export const PASTE_PLACEHOLDER =
  'Paste MCP JSON config, e.g.:\n{"mcpServers":{"filesystem":{"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/path/to/folder"],"env":{}}}}';

interface Deps {
  host: HostApi;
  notify: Notifier;
  t: Translate;
  log?: Pick<Console, 'error'>;
  timing?: typeof MCP_TIMING;
}

export function createMcpModel({ host, notify, t, log = console, timing = MCP_TIMING }: Deps) {
  const store = createStore<McpState>({
    servers: [],
    loading: false,
    jsonText: '',
    preview: null,
    customName: '',
    parsing: false,
    adding: false,
    installing: {},
    starting: {},
    stopping: {},
    uninstalling: {},
    tasks: {},
    test: CLOSED_TEST,
  });
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  };

  const loadList = async (visible: boolean) => {
    if (visible) store.set({ loading: true });
    try {
      const list = await withTimeout(host.invoke<unknown>('list_mcps_cmd'), timing.listTimeoutMs);
      if (Array.isArray(list) && list.length > 0) store.set({ servers: list as McpServerListItem[] });
    } catch (e) {
      if (visible && !(e instanceof TimeoutError)) notify.error(t('mcp.msgLoadListFailed', { error: errorText(e) }));
    }
    if (visible) store.set({ loading: false });
  };

  const busy = (key: 'installing' | 'starting' | 'stopping' | 'uninstalling', name: string, on: boolean) =>
    store.set((s) => ({ [key]: withKey(s[key], name, on ? true : undefined) }) as Partial<McpState>);

  const onProgress = (payload: unknown) => {
    if (!isInstallProgress(payload)) return;
    store.set((s) => ({ tasks: withKey(s.tasks, payload.task_id, payload) }));
    if (!payload.done) return;
    void loadList(true);
    later(() => store.set((s) => ({ tasks: withKey(s.tasks, payload.task_id, undefined) })), timing.taskDropMs);
  };

  const setTest = (patch: Partial<ToolTest>) => store.set((s) => ({ test: { ...s.test, ...patch } }));

  return {
    store,
    async start(): Promise<() => void> {
      await loadList(true);
      const poll = setInterval(() => void loadList(false), timing.pollMs);
      let unlisten: UnlistenFn | null = null;
      try {
        unlisten = await host.listen('mcp:install-progress', ({ payload }) => onProgress(payload));
      } catch (e) {
        log.error('[MCP] listen mcp:install-progress failed:', e);
      }
      try {
        await host.emit('mcp:window-ready', {});
      } catch (e) {
        log.error('[MCP] emit mcp:window-ready failed:', e);
      }
      return () => {
        clearInterval(poll);
        unlisten?.();
        for (const timer of timers) clearTimeout(timer);
        timers.clear();
      };
    },
    loadList,
    setJsonText: (jsonText: string) => store.set({ jsonText }),
    setCustomName: (customName: string) => store.set({ customName }),
    cancelPreview: () => store.set({ preview: null, customName: '' }),

    async parse() {
      const { jsonText, parsing } = store.get();
      if (!jsonText.trim() || parsing) return;
      store.set({ parsing: true });
      try {
        const preview = await host.invoke<McpInstallInfo>('parse_mcp_json', { json: jsonText });
        store.set({ preview, customName: '' });
      } catch (e) {
        notify.error(t('mcp.msgParseFailed', { error: errorText(e) }));
      }
      store.set({ parsing: false });
    },

    async confirmAdd() {
      const { preview, customName, jsonText, adding } = store.get();
      if (!preview || adding) return;
      const name = customName.trim() || preview.name;
      store.set({ adding: true });
      try {
        await host.invoke('add_mcp_cmd', { name, json: jsonText });
        notify.success(t('mcp.msgAddedNamed', { name }));
        if (preview.requires_install) await host.invoke('install_mcp_cmd', { name });
        store.set({ jsonText: '', preview: null, customName: '' });
        await loadList(true);
      } catch (e) {
        notify.error(t('mcp.msgAddFailed', { error: errorText(e) }));
      }
      store.set({ adding: false });
    },

    async retryInstall(name: string) {
      if (store.get().installing[name]) return;
      busy('installing', name, true);
      try {
        await host.invoke('install_mcp_cmd', { name });
        await loadList(true);
      } catch (e) {
        notify.error(t('mcp.msgInstallFailed', { error: errorText(e) }));
      }
      busy('installing', name, false);
    },

    async startServer(name: string) {
      if (store.get().starting[name]) return;
      busy('starting', name, true);
      try {
        await withTimeout(host.invoke('start_mcp_cmd', { name }), timing.startTimeoutMs, t('mcp.msgStartTimeout'));
        notify.success(t('mcp.msgStartedNamed', { name }));
        // The server may list its tools a moment after it answers.
        later(() => void loadList(false), timing.recheckMs);
        void loadList(false);
      } catch (e) {
        notify.error(t('mcp.msgStartFailed', { error: errorText(e) }));
      }
      busy('starting', name, false);
      await loadList(false);
    },

    async stopServer(name: string) {
      if (store.get().stopping[name]) return;
      busy('stopping', name, true);
      try {
        await host.invoke('stop_mcp_cmd', { name });
        notify.success(t('mcp.msgStoppedNamed', { name }));
        await loadList(true);
      } catch (e) {
        notify.error(t('mcp.msgStopFailed', { error: errorText(e) }));
      }
      busy('stopping', name, false);
    },

    async uninstall(name: string) {
      if (store.get().uninstalling[name]) return;
      busy('uninstalling', name, true);
      try {
        await host.invoke('uninstall_mcp_cmd', { name });
        notify.success(t('mcp.msgUninstalledNamed', { name }));
        await loadList(true);
      } catch (e) {
        notify.error(t('mcp.msgUninstallFailed', { error: errorText(e) }));
      }
      busy('uninstalling', name, false);
    },

    async openTest(server: McpServerListItem) {
      store.set({ test: { ...CLOSED_TEST, open: true, server, loading: true } });
      try {
        const tools = await host.invoke<unknown>('list_mcp_tools_cmd', { name: server.name });
        if (store.get().test.server !== server) return;
        if (Array.isArray(tools)) setTest({ tools: tools as McpToolInfo[] });
      } catch (e) {
        notify.error(t('mcp.msgListToolsFailed', { error: errorText(e) }));
      }
      if (store.get().test.server === server) setTest({ loading: false });
    },
    closeTest: () => store.set({ test: CLOSED_TEST }),
    chooseTool(toolName: string | null) {
      const tool = store.get().test.tools.find((x) => x.name === toolName);
      const schema = tool?.input_schema ?? null;
      setTest({ toolName: tool ? tool.name : null, schema, values: emptyArgs(schema), texts: {}, result: null });
    },
    setArg: (name: string, value: unknown) =>
      store.set((s) => ({ test: { ...s.test, values: withKey(s.test.values, name, value) } })),
    setArgText: (name: string, text: string) =>
      store.set((s) => ({ test: { ...s.test, texts: { ...s.test.texts, [name]: text } } })),

    async runTest() {
      const { server, toolName, values, running } = store.get().test;
      if (!server || !toolName || running) return;
      setTest({ running: true });
      let result: TestResult;
      try {
        result = { ok: true, value: await host.invoke('call_mcp_tool_cmd', { name: server.name, toolName, args: values }) };
      } catch (e) {
        result = { ok: false, error: errorText(e) };
      }
      if (store.get().test.server === server) setTest({ running: false, result });
    },
  };
}

export type McpModel = ReturnType<typeof createMcpModel>;
