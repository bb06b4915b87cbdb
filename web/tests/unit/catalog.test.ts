import { describe, expect, it } from 'vitest';
import {
  SUPPORTED_LOCALES,
  browserLocale,
  catalogs,
  translate,
  type MessageTree,
} from '../../src/i18n/translate';

function leaves(tree: MessageTree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') out.set(path, value);
    else for (const [k, v] of leaves(value, path)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

const SECTIONS: [string, number][] = [
  ['common', 37],
  ['menu', 6],
  ['app', 9],
  ['settings', 34],
  ['updater', 38],
  ['plugins', 64],
  ['skills', 23],
  ['installProgress', 6],
  ['mcp', 66],
  ['flowSelector', 7],
  ['ace', 31],
];

describe('message catalogue', () => {
  const zh = leaves(catalogs['zh-CN']);
  const en = leaves(catalogs['en-US']);

  it('has the same sections, in order, with the same keys in both locales', () => {
    for (const locale of SUPPORTED_LOCALES) {
      const tree = catalogs[locale];
      expect(Object.keys(tree)).toEqual(SECTIONS.map(([name]) => name));
      expect(SECTIONS.map(([name]) => leaves(tree[name] as MessageTree).size)).toEqual(SECTIONS.map(([, n]) => n));
    }
    expect(zh.size).toBe(321);
    expect([...en.keys()]).toEqual([...zh.keys()]);
  });

  it('has a text for every key and the same placeholders in both locales', () => {
    const mismatched = [...zh].filter(([key, text]) => placeholders(text).join() !== placeholders(en.get(key)!).join());
    expect(mismatched).toEqual([]);
    expect([...zh, ...en].filter(([, text]) => text.trim() === '')).toEqual([]);
  });

  it('fills placeholders, keeps unknown ones and falls back to Chinese, then to the path', () => {
    expect(translate('zh-CN', 'ace.fileCountFraction', { processed: 3, total: 10 })).toBe('3 / 10 文件');
    expect(translate('en-US', 'app.deepLinkErrorMsg', { action: 'Install' })).toBe('Install failed: {detail}');
    expect(translate('en-US', 'plugins.fileMonitor.status.error')).toBe('Error');
    expect(translate('en-US', 'no.such.key')).toBe('no.such.key');
    expect(translate('en-US', 'plugins.fileMonitor')).toBe('plugins.fileMonitor');

    const common = catalogs['en-US'].common as MessageTree;
    const saved = common.retry;
    delete common.retry;
    try {
      expect(translate('en-US', 'common.retry')).toBe('重试');
    } finally {
      common.retry = saved;
    }
  });

  it.each([
    ['zh-TW', 'zh-CN'],
    ['ZH-cn', 'zh-CN'],
    ['en-GB', 'en-US'],
    ['fr-FR', 'zh-CN'],
    ['', 'zh-CN'],
    [undefined, 'zh-CN'],
  ])('starts a page whose browser language is %j in %s', (language, locale) => {
    expect(browserLocale(language)).toBe(locale);
  });
});
