import { describe, expect, it, vi } from 'vitest';
import { createLocaleModule } from '../../src/i18n/locale';
import { FakeHost, flush } from './fake-host';

function setup(answer: () => unknown) {
  const host = new FakeHost();
  host.answers.set('get_initial_locale_cmd', answer);
  const document = { documentElement: { lang: 'zh-CN' } };
  const log = { warn: vi.fn() };
  const module = createLocaleModule({ host, initial: 'zh-CN', document, log });
  const changes: string[] = [];
  module.subscribe(() => changes.push(module.getLocale()));
  return { host, document, log, module, changes };
}

describe('page locale', () => {
  it('takes the host answer once, then follows supported locale-changed events', async () => {
    const s = setup(() => 'en-US');
    const first = s.module.ready();
    expect(s.module.ready()).toBe(first);
    await first;
    expect(s.host.commands('get_initial_locale_cmd')).toHaveLength(1);
    expect(s.module.getLocale()).toBe('en-US');
    expect(s.document.documentElement.lang).toBe('en-US');
    expect(s.module.t('common.cancel')).toBe('Cancel');

    s.host.fire('locale-changed', 'ja-JP');
    s.host.fire('locale-changed', 'en-US');
    s.host.fire('locale-changed', 'zh-CN');
    expect(s.changes).toEqual(['en-US', 'zh-CN']);
    expect(s.log.warn).toHaveBeenCalledWith('[useLocale] locale-changed payload 非法:', 'ja-JP');
  });

  it.each([
    ['an unknown answer', () => 'fr-FR', '[useLocale] get_initial_locale_cmd 返回未知值，沿用兜底:'],
    ['a failed call', () => { throw 'boom'; }, '[useLocale] invoke get_initial_locale_cmd 失败，沿用兜底:'],
  ])('keeps the start locale after %s and still listens', async (_name, answer, warning) => {
    const s = setup(answer);
    await s.module.ready();
    expect(s.module.getLocale()).toBe('zh-CN');
    expect(s.log.warn.mock.calls[0][0]).toBe(warning);
    s.host.fire('locale-changed', 'en-US');
    expect(s.module.getLocale()).toBe('en-US');
  });

  it('applies a locale here, saves it and tells every window, even when saving fails', async () => {
    const s = setup(() => 'zh-CN');
    s.host.answers.set('set_locale_cmd', () => {
      throw 'disk full';
    });
    await s.module.applyLocale('en-US');
    expect(s.module.getLocale()).toBe('en-US');
    expect(s.host.commands('set_locale_cmd').map((c) => c.args)).toEqual([{ locale: 'en-US' }]);
    expect(s.host.emitted).toEqual([{ event: 'locale-changed', payload: 'en-US', target: null }]);
    expect(s.log.warn).toHaveBeenCalledWith('[useLocale] set_locale_cmd 失败:', 'disk full');
  });

  it('refuses an unsupported locale without touching anything', async () => {
    const s = setup(() => 'zh-CN');
    expect(() => s.module.applyLocale('ja-JP')).toThrow("[useLocale] applyLocale: unsupported locale 'ja-JP'");
    await flush();
    expect(s.host.calls).toEqual([]);
    expect(s.host.emitted).toEqual([]);
  });
});
