import { describe, expect, it } from 'vitest';
import { createSettingsModel, formatFileCount, formatSetTime, permissionText } from '../../src/settings/settings-model';
import { FakeHost, flush } from './fake-host';
import { quiet, zh } from './page-support';

function setup() {
  const host = new FakeHost();
  let closed = 0;
  const shown: string[] = [];
  const model = createSettingsModel({
    host,
    getVersion: async () => '1.2.3',
    closeWindow: async () => void closed++,
    log: quiet,
    notifyError: (text) => void shown.push(text),
  });
  return { host, model, closed: () => closed, shown };
}

describe('settings page texts', () => {
  it.each([
    [0xc0000000, '读/写'],
    [0xe0000000, '读/写/执行'],
    [0x20000000, '执行'],
    [0, '无权限'],
  ])('access mask %i reads %s', (mask, text) => expect(permissionText(mask, zh)).toBe(text));

  it.each([
    [999, '999'],
    [1000, '1.0K'],
    [1500, '1.5K'],
    [12345, '12.3K'],
  ])('%i files read %s', (n, text) => expect(formatFileCount(n)).toBe(text));

  it('writes the set time as local month/day hh:mm, and nothing for an unset time', () => {
    const seconds = new Date(2026, 2, 7, 9, 5).getTime() / 1000;
    expect(formatSetTime(seconds)).toBe('3/7 09:05');
    expect(formatSetTime(0)).toBe('');
    expect(formatSetTime(undefined)).toBe('');
  });
});

describe('settings page', () => {
  it('fills the addresses, shows the version, and lists the flow permissions in their order', async () => {
    const { host, model } = setup();
    host.answers.set('get_config_cmd', () => ({ api_base_url: 'https://api.example', nats_url: null }));
    host.answers.set('list_flow_aces', () => [['f2', { folders: [], total_file_count: 3, set_time: 0 }], ['f1', {}]]);
    await model.start();
    await flush();
    const s = model.store.get();
    expect([s.baseUrl, s.natsUrl, s.version]).toEqual(['https://api.example', '', '1.2.3']);
    expect(s.flows.map((r) => r.flowId)).toEqual(['f2', 'f1']);
  });

  it('saves the base address, then the NATS address, then closes; a failure stops there', async () => {
    const ok = setup();
    ok.model.setBaseUrl('');
    ok.model.setNatsUrl(' ws://n ');
    const saving = ok.model.save();
    await flush();
    expect(ok.host.calls.map((c) => c.cmd)).toEqual(['set_api_base_url_cmd']);
    ok.host.calls[0].resolve(null);
    await flush();
    expect(ok.host.commands('set_nats_url_cmd').map((c) => c.args)).toEqual([{ url: ' ws://n ' }]);
    ok.host.calls[1].resolve(null);
    await saving;
    expect(ok.host.commands('set_api_base_url_cmd')[0].args).toEqual({ url: '' });
    expect(ok.closed()).toBe(1);

    const failing = setup();
    failing.host.answers.set('set_api_base_url_cmd', () => {
      throw { type: 'io', message: 'IO 错误: denied' };
    });
    await failing.model.save();
    expect(failing.host.commands('set_nats_url_cmd')).toEqual([]);
    expect(failing.closed()).toBe(0);
    expect(failing.model.store.get().saving).toBe(false);
    expect(ok.shown).toEqual([]);
    expect(failing.shown).toEqual(['IO 错误: denied']);
  });

  it('shows the refusal of the NATS address in an error toast and keeps the window open', async () => {
    const { host, model, closed, shown } = setup();
    const refusal = 'Config error: the NATS address must use wss:// or tls://';
    host.answers.set('set_api_base_url_cmd', () => null);
    host.answers.set('set_nats_url_cmd', () => {
      throw refusal;
    });
    model.setNatsUrl('nats://203.0.113.9:4222');
    await model.save();
    expect(shown).toEqual([refusal]);
    expect(closed()).toBe(0);
  });

  it('clears every flow one after the other, going on after a failure, then reloads', async () => {
    const { host, model } = setup();
    let listed = 0;
    host.answers.set('list_flow_aces', () => (listed++ === 0 ? [['a', {}], ['b', {}], ['c', {}]] : []));
    host.answers.set('cleanup_flow_aces', ({ flowId }) => {
      if (flowId === 'b') throw 'busy';
      return null;
    });
    await model.loadFlows();
    await model.cleanupAll();
    expect(host.commands('cleanup_flow_aces').map((c) => c.args.flowId)).toEqual(['a', 'b', 'c']);
    expect(host.commands('list_flow_aces')).toHaveLength(2);
    expect(model.store.get().flows).toEqual([]);
    expect(model.store.get().cleaningAll).toBe(false);
  });

  it('says so when nothing could show a folder, and nothing when it opened', async () => {
    const { host, model, shown } = setup();
    host.answers.set('open_log_dir_cmd', () => null);
    host.answers.set('open_config_dir_cmd', () => {
      throw { type: 'config', message: '配置错误: 没有可以打开此文件夹的程序: /home/u/.config/x' };
    });
    model.openLogDir();
    model.openConfigDir();
    await flush();
    expect(shown).toEqual(['配置错误: 没有可以打开此文件夹的程序: /home/u/.config/x']);
  });
});
