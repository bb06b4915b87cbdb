import { describe, expect, it } from 'vitest';
import type { Channel } from '../../src/host';
import {
  createUpdaterModel,
  formatBytes,
  isForced,
  pageMode,
  percent,
  progressText,
  titleKey,
  type DownloadEvent,
} from '../../src/updater/updater-model';
import { FakeHost, flush } from './fake-host';
import { quiet, zh } from './page-support';

function setup(search = '?mode=update', userAgent = 'Mozilla/5.0 (X11; Linux x86_64)') {
  const host = new FakeHost();
  let channel: Channel<DownloadEvent> | null = null;
  let closedDirectly = 0;
  const model = createUpdaterModel({
    host,
    createChannel: <T,>(onmessage: (m: T) => void) =>
      (channel = { id: 1, onmessage, close: () => undefined, toJSON: () => ({ __channel__: 1 }) } as unknown as Channel<DownloadEvent>) as unknown as Channel<T>,
    closeWindow: async () => void closedDirectly++,
    search,
    userAgent,
    t: zh,
    log: quiet,
  });
  return { host, model, send: (m: DownloadEvent) => channel!.onmessage(m), closedDirectly: () => closedDirectly };
}

const offerOf = (kind: string) => ({ mode: { kind, version: '2.0.0', current_version: '1.0.0', notes: '' } });

describe('updater page', () => {
  it.each([
    ['?mode=latest', 'latest', 'updater.titleCheckUpdate'],
    ['?mode=error', 'error', 'updater.titleCheckFailed'],
    ['', 'update', 'updater.titleNewVersion'],
    ['?mode=bogus', 'update', 'updater.titleNewVersion'],
  ])('opened with %j is in mode %s', (search, mode, title) => {
    const { model } = setup(search);
    expect(pageMode(search)).toBe(mode);
    expect(titleKey(model.store.get())).toBe(title);
  });

  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [3 * 1024 ** 3, '3.00 GB'],
  ])('writes %i bytes as %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it('follows the download channel: total, share, a null total kept, then installing', async () => {
    const { host, model, send } = setup();
    const running = model.download();
    await flush();
    expect(JSON.parse(JSON.stringify(host.commands('updater_download')[0].args))).toEqual({ onEvent: { __channel__: 1 } });
    send({ event: 'started', data: { content_length: 2097152 } });
    send({ event: 'progress', data: { downloaded: 1048576, total: null } });
    expect(percent(model.store.get())).toBe(50);
    expect(progressText(model.store.get(), zh)).toBe('1.0 MB / 2.0 MB');
    send({ event: 'finished' });
    expect(percent(model.store.get())).toBe(100);
    expect(progressText(model.store.get(), zh)).toBe('正在安装新版本，应用即将重启...');
    host.calls.at(-1)!.resolve(null);
    await running;
    // Elsewhere than on macOS the updater restarts the program by itself.
    expect(host.commands('updater_install_and_restart')).toEqual([]);
  });

  it('without any total shows the downloaded size alone', async () => {
    const { model, send } = setup();
    void model.download();
    await flush();
    send({ event: 'progress', downloaded: 2048, total: null });
    expect(progressText(model.store.get(), zh)).toBe('已下载 2.0 KB');
    expect(percent(model.store.get())).toBe(0);
  });

  it('a failed download with an empty text shows the fallback and can be started again', async () => {
    const { host, model } = setup();
    host.answers.set('updater_download', () => {
      throw '';
    });
    await model.download();
    expect(model.store.get()).toMatchObject({ error: '更新失败', downloading: false, installing: false });
    await model.download();
    expect(host.commands('updater_download')).toHaveLength(2);
  });

  it('an error event during a download is kept for after it', async () => {
    const { host, model } = setup();
    host.answers.set('updater_get_status', () => offerOf('skippable'));
    await model.start();
    const running = model.download();
    await flush();
    host.fire('updater://error', 'manifest unreachable');
    expect(model.store.get()).toMatchObject({ error: 'manifest unreachable', downloading: true });
    host.commands('updater_download')[0].resolve(null);
    await running;
    expect(model.store.get().error).toBe('manifest unreachable');
  });

  it('installs by itself on macOS only', async () => {
    const { host, model } = setup('?mode=update', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
    host.answers.set('updater_download', () => null);
    host.answers.set('updater_install_and_restart', () => null);
    await model.download();
    expect(host.commands('updater_install_and_restart')).toHaveLength(1);
  });

  it('a forced offer cannot be put off; a skippable one can', async () => {
    for (const [kind, sent] of [['forced', 0], ['skippable', 1]] as const) {
      const { host, model } = setup();
      host.answers.set('updater_get_status', () => offerOf(kind));
      host.answers.set('updater_dismiss_current', () => null);
      await model.start();
      expect(isForced(model.store.get())).toBe(kind === 'forced');
      await model.remindLater();
      expect(host.commands('updater_dismiss_current')).toHaveLength(sent);
    }
  });

  it('closes its own window when the updater cannot', async () => {
    const { host, model, closedDirectly } = setup();
    host.answers.set('updater_close', () => {
      throw '功能尚未实现: updater_close';
    });
    await model.close();
    expect(closedDirectly()).toBe(1);
  });
});
