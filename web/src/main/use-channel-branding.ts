// The brand title of the channel the program was installed from, cached in the channel marker.

import { useSyncExternalStore } from 'react';
import { errorText } from '../errors';
import { host as defaultHost, type HostApi } from '../host';
import { withoutTrailingSlash } from './frame-origin';

const CACHE_KEY = 'brand_title_name_cache';

type Fetch = (url: string) => Promise<{ ok: boolean; status: number; json(): Promise<unknown> }>;

export function createChannelBranding(host: HostApi, fetchFn: Fetch, log: Pick<Console, 'warn'> = console) {
  let title = '';
  let work: Promise<void> | null = null;
  const listeners = new Set<() => void>();
  const show = (next: string) => {
    title = next;
    listeners.forEach((fn) => fn());
  };

  const run = async (baseUrl: string) => {
    let marker: Record<string, unknown> | null;
    try {
      marker = await host.invoke<Record<string, unknown> | null>('get_channel_marker');
    } catch (e) {
      log.warn('[useChannelBranding] get_channel_marker 失败，用默认品牌:', e);
      return;
    }
    if (!marker || typeof marker !== 'object') return;
    const cachedValue = marker[CACHE_KEY];
    const cached = typeof cachedValue === 'string' ? cachedValue : '';
    if (cached) show(cached);
    const aliasId = marker.alias_id;
    if (aliasId === undefined || aliasId === null) return;
    const base = withoutTrailingSlash(baseUrl);
    if (!base) {
      log.warn('[useChannelBranding] baseUrl 为空，跳过品牌拉取（沿用缓存/默认）');
      return;
    }
    let fetched: string;
    try {
      // The alias comes from a local file; encoding keeps it one path segment.
      const response = await fetchFn(`${base}/main-api/download/alias/${encodeURIComponent(String(aliasId))}`);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const body = (await response.json()) as { title_name?: unknown } | null;
      fetched = typeof body?.title_name === 'string' ? body.title_name : '';
    } catch (e) {
      log.warn('[useChannelBranding] 拉取渠道品牌失败，沿用缓存/默认:', errorText(e));
      return;
    }
    show(fetched);
    if (fetched !== cached) {
      try {
        await host.invoke('update_channel_marker', { patch: { [CACHE_KEY]: fetched || null } });
      } catch (e) {
        log.warn('[useChannelBranding] 品牌缓存回写失败（不影响展示）:', e);
      }
    }
  };

  return {
    getTitle: () => title,
    subscribe(fn: () => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    /** Starts the work once per page; later callers get the same promise. */
    load(baseUrl: string) {
      work ??= run(baseUrl);
      return work;
    },
  };
}

export const pageBranding = createChannelBranding(defaultHost, (url) => fetch(url));

export function useChannelBranding() {
  const channelTitleName = useSyncExternalStore(pageBranding.subscribe, pageBranding.getTitle);
  return { channelTitleName, load: pageBranding.load };
}
