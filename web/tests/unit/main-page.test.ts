import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { acePercent } from '../../src/main/AceProgressModal';
import { createDiagnostics } from '../../src/main/diagnostics';
import { createAceProgressStore, createSuccessCloser } from '../../src/main/use-ace-progress';
import { createChannelBranding } from '../../src/main/use-channel-branding';
import { FakeHost, flush } from './fake-host';

const quiet = { warn: vi.fn(), error: vi.fn() };

describe('channel branding', () => {
  function setup(marker: unknown, answer: { status?: number; body?: unknown } | 'network down') {
    const host = new FakeHost();
    host.answers.set('get_channel_marker', () => marker);
    host.answers.set('update_channel_marker', () => null);
    const requested: string[] = [];
    const fetchFn = async (url: string) => {
      requested.push(url);
      if (answer === 'network down') throw new TypeError('Failed to fetch');
      const status = answer.status ?? 200;
      return { ok: status >= 200 && status < 300, status, json: async () => answer.body };
    };
    const log = { warn: vi.fn() };
    const branding = createChannelBranding(host, fetchFn, log);
    const shown: string[] = [];
    branding.subscribe(() => shown.push(branding.getTitle()));
    return { host, branding, requested, shown, log };
  }

  it.each([
    ['a differing answer replaces the cached title and the cache', { title_name: 'New' }, ['Old', 'New'], [{ brand_title_name_cache: 'New' }]],
    ['an equal answer leaves the cache alone', { title_name: 'Old' }, ['Old', 'Old'], []],
    ['an answer without a title falls back and clears the cache', { other: 1 }, ['Old', ''], [{ brand_title_name_cache: null }]],
  ])('%s', async (_name, body, shown, patches) => {
    const s = setup({ alias_id: 'a/b', brand_title_name_cache: 'Old' }, { body });
    await s.branding.load('https://api.example/');
    expect(s.requested).toEqual(['https://api.example/main-api/download/alias/a%2Fb']);
    expect(s.shown).toEqual(shown);
    expect(s.host.commands('update_channel_marker').map((c) => c.args.patch)).toEqual(patches);
  });

  it.each([
    ['an HTTP failure', { status: 502 }, 'HTTP 502'],
    ['a network failure', 'network down' as const, 'Failed to fetch'],
  ])('keeps the cached title after %s', async (_name, answer, reason) => {
    const s = setup({ alias_id: 1, brand_title_name_cache: 'Old' }, answer);
    await s.branding.load('https://api.example');
    expect(s.branding.getTitle()).toBe('Old');
    expect(s.log.warn).toHaveBeenCalledWith('[useChannelBranding] 拉取渠道品牌失败，沿用缓存/默认:', reason);
    expect(s.host.commands('update_channel_marker')).toEqual([]);
  });

  it('runs once per page and asks nothing without an alias or a base address', async () => {
    const noAlias = setup({ brand_title_name_cache: 'Cached' }, { body: {} });
    const first = noAlias.branding.load('https://api.example');
    expect(noAlias.branding.load('https://other.example')).toBe(first);
    await first;
    expect(noAlias.host.commands('get_channel_marker')).toHaveLength(1);
    expect(noAlias.requested).toEqual([]);
    expect(noAlias.branding.getTitle()).toBe('Cached');

    const noBase = setup({ alias_id: 1 }, { body: { title_name: 'x' } });
    await noBase.branding.load('');
    expect(noBase.requested).toEqual([]);
  });
});

describe('ACE progress', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps one entry per work folder in arrival order and drops finished ones 3 s after their last event', async () => {
    const host = new FakeHost();
    const store = createAceProgressStore(host, quiet);
    const detach = store.attach();
    await flush();
    const entry = (workdir: string, processed: number, done = false) => ({ workdir, processed, total: 10, done });

    host.fire('workdir-ace-progress', entry('/a', 1));
    host.fire('workdir-ace-progress', entry('/b', 2));
    host.fire('workdir-ace-progress', entry('/a', 10, true));
    expect(store.getEntries()).toEqual([entry('/a', 10, true), entry('/b', 2)]);
    vi.advanceTimersByTime(2000);
    host.fire('workdir-ace-progress', entry('/a', 10, true));
    vi.advanceTimersByTime(2999);
    expect(store.getEntries().map((e) => e.workdir)).toEqual(['/a', '/b']);
    vi.advanceTimersByTime(1);
    expect(store.getEntries().map((e) => e.workdir)).toEqual(['/b']);

    detach();
    expect(host.listenerCount('workdir-ace-progress')).toBe(0);
  });

  it('closes the dialog 1.5 s after the first finished event, however often the finish repeats', () => {
    let closed = 0;
    const closer = createSuccessCloser(() => void closed++);
    const finished = (workdir: string, error: string | null = null) => ({ workdir, processed: 10, total: 10, done: true, error });
    closer.update(true, { workdir: '/a', processed: 3, total: 10, done: false });
    vi.advanceTimersByTime(5000);
    expect(closed).toBe(0);
    closer.update(true, finished('/a'));
    for (let i = 0; i < 14; i++) {
      vi.advanceTimersByTime(100);
      closer.update(true, finished('/a'));  // a new object per repeated event
    }
    vi.advanceTimersByTime(99);
    expect(closed).toBe(0);
    vi.advanceTimersByTime(1);
    expect(closed).toBe(1);

    // A failed finish, a closed dialog or another folder's entry keeps it from closing.
    closer.update(true, finished('/b', 'denied'));
    closer.update(false, finished('/c'));
    closer.update(true, finished('/d'));
    vi.advanceTimersByTime(1000);
    closer.update(true, { workdir: '/e', processed: 0, total: 5, done: false });
    vi.advanceTimersByTime(5000);
    expect(closed).toBe(1);
    closer.update(true, finished('/e'));
    closer.stop();
    vi.advanceTimersByTime(5000);
    expect(closed).toBe(1);
  });

  it.each([
    [undefined, 0],
    [{ processed: 5, total: 0 }, 0],
    [{ processed: 1, total: 3 }, 33],
    [{ processed: 2, total: 3 }, 67],
    [{ processed: 12, total: 10 }, 100],
  ])('shows %j as %i %%', (progress, percent) => {
    expect(acePercent(progress && { workdir: 'w', done: false, ...progress })).toBe(percent);
  });
});

describe('channel diagnostics', () => {
  it.each([
    [
      { alias_id: 'x', template_installed_at: 5, campaign: 'c', brand_title_name_cache: 't' },
      { hasMarker: true, aliasId: 'x', templateId: null, hasTemplateInstalledAt: true, extraKeys: ['campaign', 'brand_title_name_cache'] },
    ],
    [null, { hasMarker: false }],
  ])('reports the marker %j', async (marker, detail) => {
    const host = new FakeHost();
    host.answers.set('get_channel_marker', () => marker);
    host.answers.set('log_channel_frontend_event', () => null);
    await createDiagnostics(host, quiet).diagnoseChannel({ isDev: false, baseUrl: 'b', href: 'h' });
    expect(host.commands('log_channel_frontend_event').map((c) => c.args)).toEqual([
      { event: 'app_mounted_channel_diagnosis_start', detail: JSON.stringify({ isDev: false, baseUrl: 'b', href: 'h' }) },
      { event: 'get_channel_marker_result', detail: JSON.stringify(detail) },
    ]);
  });

  it('reports a failed marker read by its message', async () => {
    const host = new FakeHost();
    host.answers.set('get_channel_marker', () => {
      throw { type: 'io', message: 'IO 错误: denied' };
    });
    host.answers.set('log_channel_frontend_event', () => null);
    await createDiagnostics(host, quiet).diagnoseChannel({ isDev: true, baseUrl: '', href: 'h' });
    expect(host.commands('log_channel_frontend_event')[1].args).toEqual({
      event: 'get_channel_marker_failed',
      detail: JSON.stringify({ error: 'IO 错误: denied' }),
    });
  });
});
