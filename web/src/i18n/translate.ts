// Message lookup by dotted path with placeholder filling and the Chinese fallback.

import { enUS } from './en-US';
import { zhCN } from './zh-CN';

export const SUPPORTED_LOCALES = ['zh-CN', 'en-US'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export const FALLBACK_LOCALE: Locale = 'zh-CN';

export type MessageTree = { [key: string]: string | MessageTree };
export type MessageValues = Record<string, string | number>;

export const catalogs: Record<Locale, MessageTree> = { 'zh-CN': zhCN, 'en-US': enUS };

export function isSupportedLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

/** The locale a page starts in before the host has answered, from the browser's language. */
export function browserLocale(language: string | undefined | null): Locale {
  const lower = (language ?? '').toLowerCase();
  if (lower.startsWith('zh')) return 'zh-CN';
  if (lower.startsWith('en')) return 'en-US';
  return FALLBACK_LOCALE;
}

export function lookup(tree: MessageTree, path: string): string | undefined {
  let node: string | MessageTree | undefined = tree;
  for (const part of path.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export function fillPlaceholders(text: string, values?: MessageValues): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The text of `path` in `locale`, else in the fallback locale, else the path itself. */
export function translate(locale: Locale, path: string, values?: MessageValues): string {
  const text = lookup(catalogs[locale], path) ?? lookup(catalogs[FALLBACK_LOCALE], path) ?? path;
  return fillPlaceholders(text, values);
}

export type Translate = (path: string, values?: MessageValues) => string;
