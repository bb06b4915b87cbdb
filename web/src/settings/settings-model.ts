// What the settings page does: the two platform addresses, the sandbox's flow permissions, the
// program's folders and its version.

import { toast } from '../components/Toast';
import { errorText } from '../errors';
import type { HostApi } from '../host';
import type { Locale, Translate } from '../i18n/translate';
import { createStore } from '../pages/store';

export const GENERIC_READ = 0x80000000;
export const GENERIC_WRITE = 0x40000000;
export const GENERIC_EXECUTE = 0x20000000;

export interface FolderAce {
  path: string;
  access_mask: number;
}
export interface FlowAceEntry {
  folders?: FolderAce[];
  total_file_count?: number;
  set_time?: number;
}
export interface FlowRow {
  flowId: string;
  entry: FlowAceEntry;
  busy: boolean;
}

export interface SettingsState {
  baseUrl: string;
  natsUrl: string;
  saving: boolean;
  version: string | null;
  checking: boolean;
  flows: FlowRow[];
  flowsLoading: boolean;
  cleaningAll: boolean;
}

/** "读/写/执行" as far as the mask grants them, or the no-permission text. */
export function permissionText(mask: number, t: Translate): string {
  const parts: string[] = [];
  // The mask's high bit makes it negative in 32-bit arithmetic; compare unsigned.
  const has = (bit: number) => ((mask & bit) >>> 0) === bit;
  if (has(GENERIC_READ)) parts.push(t('settings.sandboxPermRead'));
  if (has(GENERIC_WRITE)) parts.push(t('settings.sandboxPermWrite'));
  if (has(GENERIC_EXECUTE)) parts.push(t('settings.sandboxPermExec'));
  return parts.length ? parts.join('/') : t('settings.sandboxPermNone');
}

export function formatFileCount(n: number): string {
  return n < 1000 ? String(n) : `${(n / 1000).toFixed(1)}K`;
}

/** month/day hh:mm in local time, or nothing for an unset time. */
export function formatSetTime(seconds: number | undefined | null): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const languageName = (locale: Locale) => (locale === 'en-US' ? 'English' : '简体中文');

interface Deps {
  host: HostApi;
  getVersion(): Promise<string>;
  closeWindow(): Promise<unknown>;
  log?: Pick<Console, 'error'>;
  /** Where a refusal the user must see goes. */
  notifyError?: (text: string) => void;
}

export function createSettingsModel({ host, getVersion, closeWindow, log = console, notifyError = toast.error }: Deps) {
  const store = createStore<SettingsState>({
    baseUrl: '',
    natsUrl: '',
    saving: false,
    version: null,
    checking: false,
    flows: [],
    flowsLoading: false,
    cleaningAll: false,
  });

  const loadFlows = async () => {
    store.set({ flowsLoading: true });
    try {
      const pairs = await host.invoke<unknown>('list_flow_aces');
      const rows = Array.isArray(pairs)
        ? pairs
            .filter((p): p is [string, FlowAceEntry] => Array.isArray(p) && typeof p[0] === 'string')
            .map(([flowId, entry]) => ({ flowId, entry: entry ?? {}, busy: false }))
        : [];
      store.set({ flows: rows });
    } catch (e) {
      log.error('[Settings] list_flow_aces failed:', e);
      store.set({ flows: [] });
    }
    store.set({ flowsLoading: false });
  };

  const setBusy = (flowId: string, busy: boolean) =>
    store.set((s) => ({ flows: s.flows.map((r) => (r.flowId === flowId ? { ...r, busy } : r)) }));

  const cleanup = async (flowId: string) => {
    try {
      await host.invoke('cleanup_flow_aces', { flowId });
    } catch (e) {
      log.error('[Settings] cleanup_flow_aces failed:', flowId, e);
    }
  };

  const call = (cmd: string) => host.invoke(cmd).catch((e) => log.error(`[Settings] ${cmd} failed:`, e));
  // A folder nothing on the desktop could show is said so, not left as a button that does nothing.
  const openFolder = (cmd: string) =>
    host.invoke(cmd).catch((e) => {
      log.error(`[Settings] ${cmd} failed:`, e);
      notifyError(errorText(e));
    });

  return {
    store,
    async start() {
      try {
        const config = await host.invoke<{ api_base_url?: string | null; nats_url?: string | null } | null>('get_config_cmd');
        store.set({ baseUrl: config?.api_base_url ?? '', natsUrl: config?.nats_url ?? '' });
      } catch (e) {
        log.error('[Settings] get_config_cmd failed:', e);
        store.set({ baseUrl: '', natsUrl: '' });
      }
      void loadFlows();
      try {
        store.set({ version: await getVersion() });
      } catch (e) {
        log.error('[Settings] reading the version failed:', e);
      }
    },
    setBaseUrl: (baseUrl: string) => store.set({ baseUrl }),
    setNatsUrl: (natsUrl: string) => store.set({ natsUrl }),
    /** Both addresses one after the other, then the window closes; any failure keeps it open. */
    async save() {
      if (store.get().saving) return;
      store.set({ saving: true });
      try {
        await host.invoke('set_api_base_url_cmd', { url: store.get().baseUrl });
        await host.invoke('set_nats_url_cmd', { url: store.get().natsUrl });
        await closeWindow();
      } catch (e) {
        log.error('[Settings] saving failed:', e);
        // The refusal names what is wrong with the address; the window stays open to fix it.
        notifyError(errorText(e));
      }
      store.set({ saving: false });
    },
    loadFlows,
    async cleanupFlow(flowId: string) {
      setBusy(flowId, true);
      await cleanup(flowId);
      await loadFlows();
      setBusy(flowId, false);
    },
    async cleanupAll() {
      store.set({ cleaningAll: true });
      for (const { flowId } of store.get().flows) await cleanup(flowId);
      await loadFlows();
      store.set({ cleaningAll: false });
    },
    async checkUpdates() {
      store.set({ checking: true });
      await call('updater_manual_check');
      store.set({ checking: false });
    },
    showMainWindow: () => void call('show_main_window'),
    openConfigDir: () => void openFolder('open_config_dir_cmd'),
    openToolFailuresDir: () => void openFolder('open_tool_failures_dir_cmd'),
    openLogDir: () => void openFolder('open_log_dir_cmd'),
  };
}

export type SettingsModel = ReturnType<typeof createSettingsModel>;
