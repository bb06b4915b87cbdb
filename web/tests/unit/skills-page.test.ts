import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installProgressText } from '../../src/pages/install-tasks';
import { createSkillsModel } from '../../src/skills/skills-model';
import { FakeHost, flush } from './fake-host';
import { quiet, recorder, zh } from './page-support';

function setup(skills: unknown[]) {
  const host = new FakeHost();
  const notify = recorder();
  host.answers.set('list_local_skills_cmd', () => skills);
  const model = createSkillsModel({ host, notify, t: zh, log: quiet });
  return { host, notify, model };
}

describe('skills page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('announces itself once listening, and never asks for updates without skills', async () => {
    const { host, model } = setup([]);
    await model.start();
    expect(host.listenerCount('skill:install-progress')).toBe(1);
    expect(host.emitted).toEqual([{ event: 'skill:window-ready', payload: {}, target: null }]);
    expect(host.commands('check_skill_updates_cmd')).toEqual([]);
  });

  it('a finished install reloads the list, then asks for updates again, and leaves 3 s later', async () => {
    const { host, model } = setup([{ name: 'pdf', description: 'd' }]);
    let round = 0;
    host.answers.set('check_skill_updates_cmd', () => (round++ === 0 ? { pdf: 'h2' } : {}));
    await model.start();
    await flush();
    expect(model.store.get().updates).toEqual({ pdf: 'h2' });

    host.fire('skill:install-progress', { task_id: 't1', name: 'pdf', step: 'done', done: true, error: null });
    expect(Object.keys(model.store.get().tasks)).toEqual(['t1']);
    await flush();
    expect(host.calls.map((c) => c.cmd)).toEqual([
      'list_local_skills_cmd',
      'check_skill_updates_cmd',
      'list_local_skills_cmd',
      'check_skill_updates_cmd',
    ]);
    expect(model.store.get().updates).toEqual({});
    vi.advanceTimersByTime(2999);
    expect(Object.keys(model.store.get().tasks)).toEqual(['t1']);
    vi.advanceTimersByTime(1);
    expect(model.store.get().tasks).toEqual({});
  });

  it('a refused uninstall shows the error message text and keeps the update', async () => {
    const { host, notify, model } = setup([{ name: 'pdf' }]);
    host.answers.set('check_skill_updates_cmd', () => ({ pdf: 'h2' }));
    host.answers.set('uninstall_skill_cmd', () => {
      throw { type: 'generic', message: '操作失败: 功能尚未实现: uninstall_skill_cmd' };
    });
    await model.start();
    await flush();
    await model.uninstall('pdf');
    expect(notify.shown).toEqual([['error', '卸载失败: 操作失败: 功能尚未实现: uninstall_skill_cmd']]);
    expect(model.store.get().updates).toEqual({ pdf: 'h2' });
  });

  it('an update sends the known hash without opening a window; a refusal is shown', async () => {
    const { host, notify, model } = setup([{ name: 'pdf' }]);
    host.answers.set('check_skill_updates_cmd', () => ({ pdf: 'h2' }));
    host.answers.set('install_skill_cmd', () => {
      throw 'another install is running';
    });
    await model.start();
    await flush();
    await model.update('pdf');
    expect(host.commands('install_skill_cmd')[0].args).toEqual({ hash: 'h2', openWindow: false });
    expect(notify.shown).toEqual([['error', '更新失败: another install is running']]);
  });
});

describe('install progress texts', () => {
  const p = (extra: object) => ({ task_id: 't', message: 'raw', ...extra });
  it.each([
    [p({ step: 'downloading', error: 'x', message: 'disk full' }), '安装失败: disk full', '安装失败: disk full'],
    [p({ step: 'downloading', pct: null }), '正在下载 0%', '正在下载 0%'],
    [p({ step: 'downloading', pct: 40 }), '正在下载 40%', '正在下载 40%'],
    [p({ step: 'extracting', name: 'pdf' }), '正在解压...', '正在安装 pdf...'],
    [p({ step: 'extracting' }), '正在解压...', '正在解压...'],
    [p({ step: 'registering' }), '正在注册...', 'raw'],
    [p({ step: 'done' }), '安装完成', '安装完成'],
    [p({ step: 'verifying' }), 'raw', 'raw'],
  ])('%j reads %j on the MCP page and %j on the skills page', (progress, mcp, skills) => {
    expect(installProgressText(progress, zh, 'mcp')).toBe(mcp);
    expect(installProgressText(progress, zh, 'skills')).toBe(skills);
  });
});
