// The build's region and deep-link scheme, read once per page.

import { useEffect, useSyncExternalStore } from 'react';
import { host as defaultHost, type HostApi } from '../host';

export type RegionCode = 'cn' | 'global';

const REGIONS: Record<RegionCode, { brandName: string; productName: string }> = {
  cn: { brandName: 'PelMax', productName: 'PelMax' },
  global: { brandName: 'Pelmax', productName: 'Pelmax Desktop Global' },
};

export interface RegionState {
  regionCode: RegionCode;
  deepLinkScheme: string;
  ready: boolean;
}

export function createRegionModule(host: HostApi, log: Pick<Console, 'warn'> = console) {
  let state: RegionState = { regionCode: 'cn', deepLinkScheme: 'pelmax-desktop-cn', ready: false };
  let reading: Promise<void> | null = null;
  const listeners = new Set<() => void>();
  const update = (patch: Partial<RegionState>) => {
    state = { ...state, ...patch };
    listeners.forEach((fn) => fn());
  };
  const read = async () => {
    try {
      const code = await host.invoke<unknown>('get_region_code');
      if (code === 'cn' || code === 'global') update({ regionCode: code });
      else log.warn('[useRegion] get_region_code 返回未知值，沿用 cn 兜底:', code);
    } catch (e) {
      log.warn('[useRegion] invoke get_region_code 失败，沿用 cn 兜底:', e);
    }
    try {
      const scheme = await host.invoke<unknown>('get_deep_link_scheme');
      if (typeof scheme === 'string' && scheme !== '') update({ deepLinkScheme: scheme });
    } catch (e) {
      log.warn('[useRegion] invoke get_deep_link_scheme 失败，沿用 cn 兜底:', e);
    }
    update({ ready: true });
  };
  return {
    getState: () => state,
    subscribe(fn: () => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    load() {
      reading ??= read();
      return reading;
    },
  };
}

const pageRegion = createRegionModule(defaultHost);

export function useRegion() {
  const state = useSyncExternalStore(pageRegion.subscribe, pageRegion.getState);
  useEffect(() => void pageRegion.load(), []);
  const names = REGIONS[state.regionCode];
  return {
    ...state,
    ...names,
    isCn: state.regionCode === 'cn',
    isGlobal: state.regionCode === 'global',
  };
}
