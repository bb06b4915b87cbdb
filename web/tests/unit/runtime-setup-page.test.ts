import { describe, expect, it } from 'vitest';
import { RuntimeRows, isSetupRun, pageTexts, rowLook, statusText, viewOf } from '../../src/runtime-setup/model';

describe('runtime set-up page', () => {
  it.each([
    ['?lang=en', 'en-US', 'Initializing runtime environment'],
    ['?lang=cn', 'zh-CN', '正在初始化运行环境'],
    ['?lang=fr', 'zh-CN', '正在初始化运行环境'],
    ['', 'zh-CN', '正在初始化运行环境'],
  ])('opened with %j speaks %s', (search, lang, title) => {
    const { texts, lang: l } = pageTexts(search);
    expect([l, texts.title]).toEqual([lang, title]);
  });

  const { texts } = pageTexts('');
  it.each([
    [{ stage: 'ready' }, '已就绪', '✓', 100],
    [{ stage: 'pending', percent: 40 }, '等待中', '○', 0],
    [{ stage: 'downloading', percent: 42 }, '下载中 42%', '↓', 42],
    [{ stage: 'extracting', percent: 0 }, '解压中...', '⊙', 0],
    [{ stage: 'extracting', percent: 30 }, '解压中 30%', '⊙', 30],
    [{ stage: 'error', percent: 12 }, '失败', '✕', 12],
    [{ stage: 'later' }, '', '', 0],
  ])('a row in %j reads %j', (p, text, marker, width) => {
    const row = { name: 'x', ...p };
    expect(statusText(row, texts)).toBe(text);
    expect(rowLook(row)).toMatchObject({ marker, width });
  });

  it('keeps each runtime in the place of its first event and weighs the overall figure', () => {
    const rows = new RuntimeRows();
    rows.update({ name: 'uv', stage: 'done' });
    rows.update({ name: 'node', stage: 'downloading', percent: 50 });
    expect(rows.overallPercent()).toBe(75);
    expect(rows.allEnded()).toBe(false);
    rows.update({ name: 'uv', stage: 'done', display_name: 'uv again' });
    rows.update({ name: 'node', stage: 'error', error: 'no network' });
    expect(rows.rows().map((r) => r.name)).toEqual(['uv', 'node']);
    expect(rows.overallPercent()).toBe(100);
    expect(rows.allEnded()).toBe(true);
    expect(rows.anyFailed()).toBe(true);
    expect(rows.update({ stage: 'done' })).toBe(false);
  });

  it('tells a run with a failed runtime from a complete one, in both languages', () => {
    const rows = new RuntimeRows();
    rows.update({ name: 'uv', stage: 'done' });
    rows.update({ name: 'python', stage: 'ready' });
    expect([rows.allEnded(), rows.anyFailed()]).toEqual([true, false]);
    for (const search of ['', '?lang=en']) {
      const t = pageTexts(search).texts;
      expect(t.subtitleFailed).not.toBe(t.subtitleDone);
      expect(t.close).not.toBe('');
    }
    expect(pageTexts('').texts.subtitleFailed).toContain('下次启动时将自动重新安装');
  });

  it.each([
    // rows, run state, what the page shows
    // Replayed rows before the run's state: the later rows of the run may not have come yet.
    [[['uv', 'error'], ['node', 'ready']], null, 'working'],
    [[['uv', 'error'], ['node', 'ready']], { running: false, main_shown: true }, 'failed'],
    // The run's tail: every row has ended but the run has not, so no retry is offered yet.
    [[['uv', 'error'], ['node', 'ready']], { running: true, main_shown: false }, 'working'],
    [[['uv', 'done'], ['node', 'ready']], { running: true, main_shown: false }, 'done'],
    [[['uv', 'downloading'], ['node', 'ready']], { running: true, main_shown: true }, 'continuing'],
    [[['uv', 'downloading'], ['node', 'ready']], { running: true, main_shown: false }, 'working'],
    // A retry: the rows are pending again.
    [[['uv', 'pending'], ['node', 'ready']], { running: true, main_shown: true }, 'continuing'],
    [[], null, 'working'],
  ] as const)('rows %j with run %j show %s', (given, run, view) => {
    const rows = new RuntimeRows();
    for (const [name, stage] of given) rows.update({ name, stage });
    expect(viewOf(rows, run)).toBe(view);
  });

  it('takes only a well-formed run state', () => {
    expect(isSetupRun({ running: true, main_shown: false })).toBe(true);
    expect(isSetupRun({ running: 'yes', main_shown: false })).toBe(false);
    expect(isSetupRun(null)).toBe(false);
  });
});
