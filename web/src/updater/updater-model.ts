// What the updater window does: show the check's outcome, run one download at a time with its
// progress, and close.

import { errorText } from '../errors';
import type { Channel, HostApi, UnlistenFn } from '../host';
import type { Translate } from '../i18n/translate';
import { createStore } from '../pages/store';

export type UpdaterMode = 'latest' | 'update' | 'error';

export interface UpdateCheckResult {
  kind?: 'none' | 'skippable' | 'forced' | string;
  version?: string;
  current_version?: string;
  notes?: string | null;
}

export type DownloadEvent =
  | { event: 'started'; data?: { content_length?: number | null }; content_length?: number | null }
  | { event: 'progress'; downloaded?: number; total?: number | null; data?: { downloaded?: number; total?: number | null } }
  | { event: 'finished' };

export interface UpdaterState {
  mode: UpdaterMode;
  status: { mode?: UpdateCheckResult } | null;
  error: string;
  downloading: boolean;
  downloaded: number;
  total: number | null;
  installing: boolean;
}

export function pageMode(search: string): UpdaterMode {
  const mode = new URLSearchParams(search).get('mode');
  return mode === 'latest' || mode === 'error' ? mode : 'update';
}

export const isForced = (s: UpdaterState) => s.status?.mode?.kind === 'forced';

export function offer(s: UpdaterState): { version: string; current: string; notes: string } | null {
  const m = s.status?.mode;
  if (!m || (m.kind !== 'skippable' && m.kind !== 'forced')) return null;
  return { version: m.version ?? '', current: m.current_version ?? '', notes: m.notes ?? '' };
}

export function titleKey(s: UpdaterState): string {
  if (s.mode === 'latest') return 'updater.titleCheckUpdate';
  if (s.mode === 'error') return 'updater.titleCheckFailed';
  return isForced(s) ? 'updater.titleForcedUpgrade' : 'updater.titleNewVersion';
}

export function percent(s: UpdaterState): number {
  if (s.installing) return 100;
  if (s.total && s.total > 0) return Math.min(100, Math.round((s.downloaded / s.total) * 100));
  return 0;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export function progressText(s: UpdaterState, t: Translate): string {
  if (s.installing) return t('updater.installingHint');
  if (!s.downloading) return '';
  if (s.total !== null) return `${formatBytes(s.downloaded)} / ${formatBytes(s.total)}`;
  return t('updater.downloadedHint', { size: formatBytes(s.downloaded) });
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

interface Deps {
  host: HostApi;
  createChannel<T>(onmessage: (message: T) => void): Channel<T>;
  closeWindow(): Promise<unknown>;
  search: string;
  userAgent: string;
  t: Translate;
  log?: Pick<Console, 'error'>;
}

export function createUpdaterModel({ host, createChannel, closeWindow, search, userAgent, t, log = console }: Deps) {
  const store = createStore<UpdaterState>({
    mode: pageMode(search),
    status: null,
    error: '',
    downloading: false,
    downloaded: 0,
    total: null,
    installing: false,
  });

  const onDownloadEvent = (message: DownloadEvent) => {
    // The message members may come flat or under `data`, depending on how the host tags them.
    const m = message as Record<string, unknown>;
    const data = (m.data && typeof m.data === 'object' ? m.data : m) as Record<string, unknown>;
    if (m.event === 'started') {
      store.set({ total: num(data.content_length) });
    } else if (m.event === 'progress') {
      const downloaded = num(data.downloaded);
      const total = num(data.total);
      store.set((s) => ({ downloaded: downloaded ?? s.downloaded, total: total ?? s.total }));
    } else if (m.event === 'finished') {
      store.set({ installing: true });
    }
  };

  return {
    store,
    async start(): Promise<() => void> {
      let unlisten: UnlistenFn | null = null;
      try {
        unlisten = await host.listen<unknown>('updater://error', ({ payload }) =>
          store.set({ error: typeof payload === 'string' ? payload : errorText(payload) }),
        );
      } catch (e) {
        log.error('[Updater] listen updater://error failed:', e);
      }
      try {
        store.set({ status: await host.invoke('updater_get_status') });
      } catch (e) {
        log.error('[Updater] updater_get_status failed:', e);
      }
      return () => unlisten?.();
    },
    async download() {
      const s = store.get();
      if (s.downloading || s.installing) return;
      store.set({ downloading: true, error: '', downloaded: 0, total: null });
      const channel = createChannel<DownloadEvent>(onDownloadEvent);
      try {
        await host.invoke('updater_download', { onEvent: channel });
        if (userAgent.toLowerCase().includes('mac')) {
          await host.invoke('updater_install_and_restart').catch((e) => log.error('[Updater] install failed:', e));
        }
      } catch (e) {
        log.error('[Updater] updater_download failed:', e);
        const text = typeof e === 'string' ? e : errorText(e);
        store.set({ downloading: false, installing: false, error: text || t('updater.downloadFailedFallback') });
      } finally {
        channel.close();
      }
    },
    async remindLater() {
      if (isForced(store.get())) return;
      await host.invoke('updater_dismiss_current').catch((e) => log.error('[Updater] updater_dismiss_current failed:', e));
    },
    async close() {
      try {
        await host.invoke('updater_close');
      } catch (e) {
        log.error('[Updater] updater_close failed:', e);
        await closeWindow().catch((err) => log.error('[Updater] closing the window failed:', err));
      }
    },
  };
}

export type UpdaterModel = ReturnType<typeof createUpdaterModel>;
