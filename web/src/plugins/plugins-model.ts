// What the plugins page does: the file monitor's configurations with their editor, its status,
// and the platform's flows to bind them to.

import { errorText } from '../errors';
import type { Translate } from '../i18n/translate';
import { createStore, type Notifier } from '../pages/store';
import type { PluginCommands } from '../plugin-commands';
import type { UserStore } from '../stores/user';

export interface MonitorConfig {
  id: string;
  name: string;
  monitor_path: string;
  file_types: string[];
  flow_id: string;
  flow_type: string;
  variable_name: string | null;
  enabled: boolean;
}

export interface MonitorStatus {
  total_configs: number;
  enabled_configs: number;
  active_monitors: number;
  is_monitoring?: boolean;
}

export interface FlowSummary {
  id: string;
  name: string;
  flow_type?: string;
}

export type MonitorForm = Omit<MonitorConfig, 'id'>;
type RequiredField = 'name' | 'monitor_path' | 'file_types' | 'flow_id';

export const emptyForm = (): MonitorForm => ({
  name: '',
  monitor_path: '',
  file_types: [],
  flow_id: '',
  flow_type: 'workflow',
  variable_name: null,
  enabled: true,
});

export const FILE_TYPE_GROUPS: [string, string[]][] = [
  ['groupDocument', ['.pdf', '.doc', '.docx', '.rtf', '.odt', '.txt', '.md']],
  ['groupSpreadsheet', ['.xls', '.xlsx', '.csv', '.ods']],
  ['groupPresentation', ['.ppt', '.pptx', '.odp']],
  ['groupImage', ['.jpg', '.jpeg', '.png', '.gif', '.bmp', '.webp', '.svg', '.tiff', '.tif']],
  ['groupData', ['.json', '.xml', '.yaml', '.yml', '.toml']],
  ['groupWeb', ['.html', '.htm']],
  ['groupCode', ['.py', '.js', '.ts', '.java', '.c', '.cpp', '.h', '.rs', '.go', '.sql']],
  ['groupOther', ['.log', '.ini', '.conf', '.tex', '.latex']],
];

const RULES: [RequiredField, string][] = [
  ['name', 'plugins.fileMonitor.ruleNameRequired'],
  ['monitor_path', 'plugins.fileMonitor.rulePathRequired'],
  ['file_types', 'plugins.fileMonitor.ruleTypesRequired'],
  ['flow_id', 'plugins.fileMonitor.ruleFlowRequired'],
];

/** The message key of each required field left empty. */
export function validate(form: MonitorForm): Partial<Record<RequiredField, string>> {
  const errors: Partial<Record<RequiredField, string>> = {};
  for (const [field, key] of RULES) {
    const v = form[field];
    if (Array.isArray(v) ? v.length === 0 : !String(v ?? '').trim()) errors[field] = key;
  }
  return errors;
}

/** The request the commands take: exactly the seven fields of the form. */
export const toRequest = (f: MonitorForm): MonitorForm => ({
  name: f.name,
  monitor_path: f.monitor_path,
  file_types: [...f.file_types],
  flow_id: f.flow_id,
  flow_type: f.flow_type,
  variable_name: f.variable_name,
  enabled: f.enabled,
});

export const flowName = (config: Pick<MonitorConfig, 'flow_id'>, flows: FlowSummary[]) =>
  flows.find((f) => f.id === config.flow_id)?.name ?? config.flow_id;

/** The selector's search: the flow name contains the typed text, ignoring case. */
export const flowMatches = (input: string, flow: FlowSummary) => flow.name.toLowerCase().includes(input.toLowerCase());

export interface PluginsState {
  signedIn: boolean;
  pluginStatus: string | null;
  configs: MonitorConfig[];
  configsLoading: boolean;
  status: MonitorStatus;
  flows: FlowSummary[];
  dialogOpen: boolean;
  editId: string | null;
  form: MonitorForm;
  errors: Partial<Record<RequiredField, string>>;
  saving: boolean;
  selectorFlows: FlowSummary[];
  selectorLoading: boolean;
  selectorError: string;
  selectorLoaded: boolean;
}

/** Running when the plugin says so; it says nothing today, so a signed-in user's live monitors count. */
export function pluginRunning(s: Pick<PluginsState, 'signedIn' | 'pluginStatus' | 'status'>): boolean {
  if (s.pluginStatus !== null) return s.pluginStatus === 'running';
  return s.signedIn && s.status.is_monitoring === true;
}

interface Deps {
  commands: PluginCommands;
  userStore: Pick<UserStore, 'getUser'>;
  pickFolder(title: string): Promise<string | null>;
  notify: Notifier;
  t: Translate;
  log?: Pick<Console, 'error'>;
}

export function createPluginsModel({ commands, userStore, pickFolder, notify, t, log = console }: Deps) {
  const store = createStore<PluginsState>({
    signedIn: false,
    pluginStatus: null,
    configs: [],
    configsLoading: false,
    status: { total_configs: 0, enabled_configs: 0, active_monitors: 0 },
    flows: [],
    dialogOpen: false,
    editId: null,
    form: emptyForm(),
    errors: {},
    saving: false,
    selectorFlows: [],
    selectorLoading: false,
    selectorError: '',
    selectorLoaded: false,
  });

  const loadConfigs = async () => {
    store.set({ configsLoading: true });
    try {
      const list = await commands.listMonitorConfigs();
      store.set({ configs: Array.isArray(list) ? (list as MonitorConfig[]) : [] });
    } catch (e) {
      notify.error(t('plugins.fileMonitor.msgLoadFailed', { error: errorText(e) }));
    }
    store.set({ configsLoading: false });
  };
  const loadStatus = async () => {
    try {
      const status = await commands.getMonitorStatus();
      if (status && typeof status === 'object') store.set({ status: status as MonitorStatus });
    } catch (e) {
      log.error('[FileMonitor] get_monitor_status failed:', e);
    }
  };
  const loadFlows = async () => {
    try {
      const flows = await commands.fetchAvailableFlows();
      if (Array.isArray(flows)) store.set({ flows: flows as FlowSummary[] });
    } catch (e) {
      log.error('[FileMonitor] fetch_available_flows failed:', e);
    }
  };
  const reload = async () => {
    await loadConfigs();
    await loadStatus();
  };
  const setForm = (patch: Partial<MonitorForm>) => store.set((s) => ({ form: { ...s.form, ...patch } }));

  return {
    store,
    /** The sign-in check and the monitor's three loads, which do not wait for each other. */
    start() {
      const signIn = (async () => {
        let user = null;
        try {
          user = await userStore.getUser();
        } catch (e) {
          log.error('[Plugins] reading the user failed:', e);
        }
        if (!user || !user.user_id) {
          notify.warning(t('plugins.needLoginNotice'));
          return;
        }
        store.set({ signedIn: true });
        try {
          const info = (await commands.getPluginInfo()) as { status?: unknown } | null;
          if (typeof info?.status === 'string') store.set({ pluginStatus: info.status });
        } catch (e) {
          log.error('[Plugins] get_plugin_info failed:', e);
        }
      })();
      return Promise.all([signIn, loadConfigs(), loadStatus(), loadFlows()]).then(() => undefined);
    },
    async toggle(config: MonitorConfig, enabled: boolean) {
      try {
        await commands.toggleConfigEnabled(config.id, enabled);
        notify.success(t(enabled ? 'plugins.fileMonitor.msgToggleOn' : 'plugins.fileMonitor.msgToggleOff'));
        await reload();
      } catch (e) {
        notify.error(t('plugins.fileMonitor.msgToggleFailed', { error: errorText(e) }));
      }
    },
    async remove(config: MonitorConfig) {
      try {
        await commands.deleteMonitorConfig(config.id);
        notify.success(t('plugins.fileMonitor.msgDeleted'));
        await reload();
      } catch (e) {
        notify.error(t('plugins.fileMonitor.msgDeleteFailed', { error: errorText(e) }));
      }
    },
    openCreate: () => store.set({ editId: null, form: emptyForm(), errors: {}, dialogOpen: true }),
    openEdit(c: MonitorConfig) {
      store.set({
        editId: c.id,
        form: {
          name: c.name,
          monitor_path: c.monitor_path,
          file_types: [...(c.file_types ?? [])],
          flow_id: c.flow_id,
          flow_type: c.flow_type || 'workflow',
          variable_name: c.variable_name ?? null,
          enabled: c.enabled,
        },
        errors: {},
        dialogOpen: true,
      });
    },
    cancel: () => store.set({ dialogOpen: false, editId: null, form: emptyForm(), errors: {} }),
    setForm,
    setFlowType: (flowType: string | undefined) => setForm({ flow_type: flowType || 'workflow' }),
    async chooseFolder() {
      try {
        const path = await pickFolder(t('plugins.fileMonitor.selectFolderDialogTitle'));
        if (typeof path === 'string' && path) setForm({ monitor_path: path });
      } catch (e) {
        log.error('[FileMonitor] folder dialog failed:', e);
        notify.error(t('plugins.fileMonitor.msgSelectFolderFailed'));
      }
    },
    async save() {
      const { form, editId, saving } = store.get();
      if (saving) return;
      const errors = validate(form);
      store.set({ errors });
      if (Object.keys(errors).length > 0) return;
      store.set({ saving: true });
      try {
        if (editId !== null) {
          await commands.updateMonitorConfig(editId, toRequest(form));
          notify.success(t('plugins.fileMonitor.msgUpdated'));
        } else {
          await commands.createMonitorConfig(toRequest(form));
          notify.success(t('plugins.fileMonitor.msgCreated'));
        }
        store.set({ dialogOpen: false, editId: null, form: emptyForm(), errors: {} });
        await reload();
      } catch (e) {
        notify.error(t('plugins.fileMonitor.msgSaveFailed', { error: errorText(e) }));
      }
      store.set({ saving: false });
    },
    /** The flow selector's own list, loaded the first time the selector shows. */
    async loadSelectorFlows() {
      if (store.get().selectorLoaded) return;
      store.set({ selectorLoaded: true, selectorLoading: true, selectorError: '' });
      try {
        const flows = await commands.fetchAvailableFlows();
        store.set({ selectorFlows: Array.isArray(flows) ? (flows as FlowSummary[]) : [] });
      } catch (e) {
        log.error('[FlowSelector] fetch_available_flows failed:', e);
        const message = e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string'
          ? (e as { message: string }).message
          : t('flowSelector.fetchFailed');
        store.set({ selectorError: message });
      }
      store.set({ selectorLoading: false });
    },
  };
}

export type PluginsModel = ReturnType<typeof createPluginsModel>;
