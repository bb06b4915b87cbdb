import { describe, expect, it } from 'vitest';
import { HOST_UNAVAILABLE, createHost, type HostInfo, type HostWindow } from '../../src/host';
import { flush } from './fake-host';

function webkitWindow(reply: (msg: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const win: HostWindow = {
    __NORVEL_HOST__: { secret: 's3cr3t', label: 'main', version: '1.2.3', transport: 'webkit' },
    webkit: {
      messageHandlers: {
        host: {
          postMessage: async (msg) => {
            sent.push(msg as Record<string, unknown>);
            return reply(msg as Record<string, unknown>);
          },
        },
      },
    },
  };
  return { win, sent, push: (p: unknown) => win.__NORVEL_HOST_RECEIVE__!(p) };
}

class FakeSocket {
  static last: FakeSocket;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  frame(value: unknown) {
    this.onmessage?.({ data: JSON.stringify(value) });
  }
}

describe('host bridge over webkit', () => {
  it('sends commands with the secret and settles with the reply value or error', async () => {
    const { win, sent } = webkitWindow((msg) =>
      msg.cmd === 'bad' ? { id: msg.id, ok: false, error: { type: 'generic', message: 'm' } } : { id: msg.id, ok: true, value: [msg.cmd] },
    );
    const host = createHost(win);
    const channel = host.createChannel();
    await expect(host.invoke('good', { a: 1, skip: undefined, onEvent: channel })).resolves.toEqual(['good']);
    await expect(host.invoke('bad')).rejects.toEqual({ type: 'generic', message: 'm' });
    await host.currentWindow().minimize();
    await host.emit('locale-changed', 'en-US');
    expect(sent).toEqual([
      { type: 'invoke', id: 1, secret: 's3cr3t', cmd: 'good', args: { a: 1, onEvent: { __channel__: channel.id } } },
      { type: 'invoke', id: 2, secret: 's3cr3t', cmd: 'bad', args: {} },
      { type: 'invoke', id: 3, secret: 's3cr3t', cmd: 'window|minimize', args: { label: null } },
      { type: 'emit', id: 4, secret: 's3cr3t', event: 'locale-changed', payload: 'en-US', target: null },
    ]);
  });

  it('delivers pushes to the listeners of their event and channel until they are dropped', async () => {
    const { win, sent, push } = webkitWindow((msg) => ({ id: msg.id, ok: true, value: null }));
    const host = createHost(win);
    const seen: unknown[] = [];
    const unlisten = await host.listen('a', (e) => seen.push(['a1', e.payload]));
    await host.listen('a', (e) => seen.push(['a2', e.payload]));
    await host.listen('b', (e) => seen.push(['b', e.payload]));
    const channel = host.createChannel((m) => seen.push(['ch', m]));

    push({ type: 'event', event: 'a', payload: 1 });
    push({ type: 'channel', channel: channel.id, message: { event: 'progress' } });
    push({ type: 'channel', channel: 999, message: 'lost' });
    unlisten();
    push({ type: 'event', event: 'a', payload: 2 });
    await flush();

    expect(seen).toEqual([['a1', 1], ['a2', 1], ['ch', { event: 'progress' }], ['a2', 2]]);
    expect(sent.filter((m) => m.type !== 'invoke').map((m) => [m.type, m.event, m.handler])).toEqual([
      ['listen', 'a', 1],
      ['listen', 'a', 2],
      ['listen', 'b', 3],
      ['unlisten', 'a', 1],
    ]);
  });

  it('refuses every call when the host injected nothing', async () => {
    const host = createHost({});
    await expect(host.invoke('x')).rejects.toThrow(HOST_UNAVAILABLE);
    await expect(host.listen('x', () => undefined)).rejects.toThrow(HOST_UNAVAILABLE);
    await expect(host.getVersion()).rejects.toThrow(HOST_UNAVAILABLE);
    expect(host.getLabel()).toBeNull();
  });
});

describe('host bridge over the test socket', () => {
  const info: HostInfo = { secret: 'k', label: 'mcp', version: '9', transport: 'ws', wsUrl: 'ws://127.0.0.1:1/__bridge' };

  it('waits for the socket, pairs replies by id and routes frames without id as pushes', async () => {
    const win: HostWindow = { __NORVEL_HOST__: info, WebSocket: FakeSocket };
    const host = createHost(win);
    const seen: unknown[] = [];
    const first = host.invoke('one');
    const second = host.invoke('two');
    const socket = FakeSocket.last;
    expect(socket.url).toBe(info.wsUrl);
    await flush();
    expect(socket.sent).toEqual([]);
    socket.onopen?.({});
    await flush();
    expect(socket.sent.map((m) => [m.id, m.cmd, m.secret])).toEqual([[1, 'one', 'k'], [2, 'two', 'k']]);

    socket.frame({ id: 2, ok: true, value: 'second' });
    socket.frame({ id: 1, ok: false, error: 'first failed' });
    await expect(second).resolves.toBe('second');
    await expect(first).rejects.toBe('first failed');

    const listening = host.listen('e', (e) => seen.push(e));
    await flush();
    socket.frame({ id: 3, ok: true, value: null });
    await listening;
    socket.frame({ type: 'event', event: 'e', payload: { x: 1 } });
    expect(seen).toEqual([{ event: 'e', payload: { x: 1 } }]);

    const orphan = host.invoke('three');
    await flush();
    socket.onclose?.({});
    await expect(orphan).rejects.toThrow('Host bridge closed');
    expect(await host.getVersion()).toBe('9');
    expect(host.getLabel()).toBe('mcp');
  });
});
