// The page's language: one current locale per page that follows the choice made in any window.

import { useEffect, useSyncExternalStore } from 'react';
import { host as defaultHost, type HostApi } from '../host';
import {
  SUPPORTED_LOCALES,
  browserLocale,
  isSupportedLocale,
  translate,
  type Locale,
  type MessageValues,
  type Translate,
} from './translate';

export const LOCALE_CHANGED_EVENT = 'locale-changed';

export interface LocaleModule {
  getLocale(): Locale;
  subscribe(listener: () => void): () => void;
  /** The one-time initialisation; the first call starts it, later calls get the same promise. */
  ready(): Promise<void>;
  /** Throws at once for an unsupported locale; host failures are only logged. */
  applyLocale(locale: string): Promise<void>;
  t: Translate;
}

interface LocaleDeps {
  host: HostApi;
  initial: Locale;
  document?: { documentElement: { lang: string } } | null;
  log?: Pick<Console, 'warn'>;
}

export function createLocaleModule({ host, initial, document = null, log = console }: LocaleDeps): LocaleModule {
  let current: Locale = initial;
  let init: Promise<void> | null = null;
  const listeners = new Set<() => void>();

  const setLocale = (locale: Locale) => {
    if (document) document.documentElement.lang = locale;
    if (locale === current) return;
    current = locale;
    for (const fn of [...listeners]) fn();
  };

  const initialise = async () => {
    try {
      const answer = await host.invoke<unknown>('get_initial_locale_cmd');
      if (isSupportedLocale(answer)) setLocale(answer);
      else log.warn('[useLocale] get_initial_locale_cmd 返回未知值，沿用兜底:', answer);
    } catch (e) {
      log.warn('[useLocale] invoke get_initial_locale_cmd 失败，沿用兜底:', e);
    }
    try {
      await host.listen<unknown>(LOCALE_CHANGED_EVENT, ({ payload }) => {
        if (!isSupportedLocale(payload)) {
          log.warn('[useLocale] locale-changed payload 非法:', payload);
          return;
        }
        if (payload !== current) setLocale(payload);
      });
    } catch (e) {
      log.warn('[useLocale] listen locale-changed 失败:', e);
    }
  };

  return {
    getLocale: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    ready() {
      init ??= initialise();
      return init;
    },
    applyLocale(locale) {
      if (!isSupportedLocale(locale)) {
        throw new Error(`[useLocale] applyLocale: unsupported locale '${locale}'`);
      }
      setLocale(locale);
      return (async () => {
        try {
          await host.invoke('set_locale_cmd', { locale });
        } catch (e) {
          log.warn('[useLocale] set_locale_cmd 失败:', e);
        }
        try {
          await host.emit(LOCALE_CHANGED_EVENT, locale);
        } catch (e) {
          log.warn('[useLocale] emit locale-changed 失败:', e);
        }
      })();
    },
    t: (path: string, values?: MessageValues) => translate(current, path, values),
  };
}

const pageDocument = typeof document === 'undefined' ? null : document;
const pageLanguage = typeof navigator === 'undefined' ? undefined : navigator.language;

/** The locale module of this page. */
export const pageLocale: LocaleModule = createLocaleModule({
  host: defaultHost,
  initial: browserLocale(pageLanguage),
  document: pageDocument,
});

export function useLocale() {
  const locale = useSyncExternalStore(pageLocale.subscribe, pageLocale.getLocale);
  useEffect(() => {
    void pageLocale.ready();
  }, []);
  return {
    locale,
    isZh: locale === 'zh-CN',
    isEn: locale === 'en-US',
    applyLocale: pageLocale.applyLocale,
    ready: pageLocale.ready,
    supportedLocales: SUPPORTED_LOCALES,
    t: ((path, values) => translate(locale, path, values)) as Translate,
  };
}
