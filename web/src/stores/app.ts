// The page's copy of the desktop configuration: platform base address and NATS address.

import { host as defaultHost, type HostApi } from '../host';

export interface AppConfigState {
  baseUrl: string;
  natsUrl: string;
  isInitialized: boolean;
}

interface ConfigReply {
  api_base_url?: string | null;
  nats_url?: string | null;
}

export interface AppStore {
  getState(): AppConfigState;
  subscribe(listener: () => void): () => void;
  init(): Promise<void>;
  syncConfigFromBackend(): Promise<void>;
  setBaseUrl(url: string): Promise<void>;
  setNatsUrl(url: string): Promise<void>;
}

export function createAppStore(host: HostApi, log: Pick<Console, 'error'> = console): AppStore {
  let state: AppConfigState = { baseUrl: '', natsUrl: '', isInitialized: false };
  const listeners = new Set<() => void>();
  const update = (patch: Partial<AppConfigState>) => {
    state = { ...state, ...patch };
    for (const fn of [...listeners]) fn();
  };

  // The configuration is read once per page life; later calls are no-ops once it succeeded.
  const init = async () => {
    if (state.isInitialized) return;
    try {
      const config = await host.invoke<ConfigReply | null>('get_config_cmd');
      update({
        baseUrl: config?.api_base_url ?? '',
        natsUrl: config?.nats_url ?? '',
        isInitialized: true,
      });
    } catch (e) {
      log.error('[app] get_config_cmd failed:', e);
    }
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    init,
    syncConfigFromBackend: init,
    async setBaseUrl(url) {
      await host.invoke('set_api_base_url_cmd', { url });
      update({ baseUrl: url });
    },
    async setNatsUrl(url) {
      await host.invoke('set_nats_url_cmd', { url });
      update({ natsUrl: url });
    },
  };
}

export const appStore: AppStore = createAppStore(defaultHost);
