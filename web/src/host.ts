// The one way a page reaches the desktop host: commands, events, progress channels and window
// operations, over whichever transport the host injected into this document.

/** What the host injects into the top frame before any page script runs. */
export interface HostInfo {
  secret: string;
  label: string;
  version: string;
  transport: 'webkit' | 'ws';
  wsUrl?: string;
}

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;

/** The part of the page API the shared modules depend on; tests hand in fakes of it. */
export interface HostApi {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown, target?: string | null): Promise<void>;
}

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

type Push =
  | { type: 'event'; event: string; payload: unknown }
  | { type: 'channel'; channel: number; message: unknown };

interface WebSocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  send(data: string): void;
}

/** The members of the page's global object this module reads; a test passes a plain object. */
export interface HostWindow {
  __NORVEL_HOST__?: HostInfo;
  __NORVEL_HOST_RECEIVE__?: (push: unknown) => void;
  webkit?: { messageHandlers?: { host?: { postMessage(msg: unknown): Promise<unknown> } } };
  WebSocket?: new (url: string) => WebSocketLike;
}

interface Transport {
  send(msg: Record<string, unknown>): Promise<unknown>;
}

export const HOST_UNAVAILABLE = 'Host bridge not available';

function webkitTransport(win: HostWindow): Transport {
  return {
    send(msg) {
      const handler = win.webkit?.messageHandlers?.host;
      if (!handler) return Promise.reject(new Error(HOST_UNAVAILABLE));
      return handler.postMessage(msg);
    },
  };
}

function wsTransport(url: string, Ctor: NonNullable<HostWindow['WebSocket']>, onPush: (p: unknown) => void): Transport {
  const pending = new Map<number, { resolve: (r: unknown) => void; reject: (e: unknown) => void }>();
  let closed = false;
  const socket = new Ctor(url);
  const opened = new Promise<void>((resolve, reject) => {
    socket.onopen = () => resolve();
    socket.onerror = () => reject(new Error(HOST_UNAVAILABLE));
  });
  // Awaiting `opened` happens per message; without a handler here a failed connection would
  // also surface as an unhandled rejection.
  opened.catch(() => undefined);
  socket.onmessage = (ev) => {
    let frame: unknown;
    try {
      frame = JSON.parse(String(ev.data));
    } catch {
      console.warn('[host] ignored a frame that is not JSON');
      return;
    }
    const id = (frame as { id?: unknown } | null)?.id;
    if (id === undefined) {
      onPush(frame);
      return;
    }
    const waiter = typeof id === 'number' ? pending.get(id) : undefined;
    if (waiter) {
      pending.delete(id as number);
      waiter.resolve(frame);
    }
  };
  socket.onclose = () => {
    closed = true;
    for (const waiter of pending.values()) waiter.reject(new Error('Host bridge closed'));
    pending.clear();
  };
  return {
    async send(msg) {
      await opened;
      if (closed) throw new Error('Host bridge closed');
      return new Promise((resolve, reject) => {
        pending.set(msg.id as number, { resolve, reject });
        socket.send(JSON.stringify(msg));
      });
    },
  };
}

/** A progress channel: pass it inside a command's arguments; the host sends its messages here. */
export interface Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  close(): void;
  toJSON(): { __channel__: number };
}

export type WindowOp =
  | 'close'
  | 'hide'
  | 'show'
  | 'minimize'
  | 'unminimize'
  | 'maximize'
  | 'unmaximize'
  | 'toggleMaximize'
  | 'isMaximized'
  | 'isMinimized'
  | 'startDragging'
  | 'setFocus';

export class HostWindowHandle {
  constructor(
    private readonly host: Host,
    readonly label: string | null,
  ) {}
  private op<T = null>(op: WindowOp): Promise<T> {
    return this.host.invoke<T>(`window|${op}`, { label: this.label });
  }
  close() { return this.op('close'); }
  hide() { return this.op('hide'); }
  show() { return this.op('show'); }
  minimize() { return this.op('minimize'); }
  unminimize() { return this.op('unminimize'); }
  maximize() { return this.op('maximize'); }
  unmaximize() { return this.op('unmaximize'); }
  toggleMaximize() { return this.op('toggleMaximize'); }
  isMaximized() { return this.op<boolean>('isMaximized'); }
  isMinimized() { return this.op<boolean>('isMinimized'); }
  startDragging() { return this.op('startDragging'); }
  setFocus() { return this.op('setFocus'); }
  /** The inner size in logical pixels; the host keeps it within the screen's work area. */
  setSize(width: number, height: number) {
    return this.host.invoke<null>('window|set_size', { label: this.label, width, height });
  }
}

export class Host implements HostApi {
  private transport: Transport | null = null;
  private nextId = 1;
  private nextHandler = 1;
  private nextChannel = 1;
  private readonly handlers = new Map<number, { event: string; fn: EventHandler<unknown> }>();
  private readonly channels = new Map<number, Channel<unknown>>();

  constructor(private readonly win: HostWindow) {}

  private info(): HostInfo | undefined {
    return this.win.__NORVEL_HOST__;
  }

  private connect(): Transport {
    if (this.transport) return this.transport;
    const info = this.info();
    if (!info) throw new Error(HOST_UNAVAILABLE);
    const onPush = (p: unknown) => this.receive(p);
    if (info.transport === 'ws') {
      if (!info.wsUrl || !this.win.WebSocket) throw new Error(HOST_UNAVAILABLE);
      this.transport = wsTransport(info.wsUrl, this.win.WebSocket, onPush);
    } else {
      this.win.__NORVEL_HOST_RECEIVE__ = onPush;
      this.transport = webkitTransport(this.win);
    }
    return this.transport;
  }

  /** Sends one message and settles with the reply's value or error. */
  private async request(type: string, fields: Record<string, unknown>): Promise<unknown> {
    const transport = this.connect();
    const id = this.nextId++;
    // A JSON round trip turns channels into their wire form and drops undefined members, which
    // the webkit transport's structured clone would otherwise keep or refuse.
    const body = JSON.parse(JSON.stringify(fields)) as Record<string, unknown>;
    const raw = await transport.send({ type, id, secret: this.info()!.secret, ...body });
    const reply = (typeof raw === 'string' ? JSON.parse(raw) : raw) as Reply | null;
    if (!reply || typeof reply !== 'object' || typeof reply.ok !== 'boolean') {
      throw new Error('Malformed host reply');
    }
    if (reply.ok) return reply.value ?? null;
    throw reply.error;
  }

  private receive(raw: unknown) {
    const push = raw as Push | null;
    if (!push || typeof push !== 'object') return;
    if (push.type === 'event') {
      for (const { event, fn } of [...this.handlers.values()]) {
        if (event !== push.event) continue;
        try {
          fn({ event: push.event, payload: push.payload });
        } catch (e) {
          console.error('[host] event handler failed:', push.event, e);
        }
      }
    } else if (push.type === 'channel') {
      const channel = this.channels.get(push.channel);
      if (!channel) return;
      try {
        channel.onmessage(push.message);
      } catch (e) {
        console.error('[host] channel handler failed:', e);
      }
    }
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.request('invoke', { cmd, args }) as Promise<T>;
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    const id = this.nextHandler++;
    this.handlers.set(id, { event, fn: handler as EventHandler<unknown> });
    try {
      await this.request('listen', { event, handler: id });
    } catch (e) {
      this.handlers.delete(id);
      throw e;
    }
    return () => {
      if (!this.handlers.delete(id)) return;
      this.request('unlisten', { event, handler: id }).catch((e) => console.warn('[host] unlisten failed:', event, e));
    };
  }

  /** Sends an event to every window and the host, or only to the window `target`. */
  async emit(event: string, payload: unknown = null, target: string | null = null): Promise<void> {
    await this.request('emit', { event, payload, target });
  }

  createChannel<T = unknown>(onmessage: (message: T) => void = () => undefined): Channel<T> {
    const id = this.nextChannel++;
    const channels = this.channels;
    const channel: Channel<T> = {
      id,
      onmessage,
      close: () => void channels.delete(id),
      toJSON: () => ({ __channel__: id }),
    };
    channels.set(id, channel as Channel<unknown>);
    return channel;
  }

  /** The page's own window (`label` null lets the host pick the caller's window). */
  currentWindow(): HostWindowHandle {
    return new HostWindowHandle(this, null);
  }

  windowByLabel(label: string): HostWindowHandle {
    return new HostWindowHandle(this, label);
  }

  async getVersion(): Promise<string> {
    const info = this.info();
    if (!info) throw new Error(HOST_UNAVAILABLE);
    return info.version;
  }

  getLabel(): string | null {
    return this.info()?.label ?? null;
  }
}

export function createHost(win: HostWindow): Host {
  return new Host(win);
}

export const host: Host = createHost(globalThis as unknown as HostWindow);

export const invoke: Host['invoke'] = (cmd, args) => host.invoke(cmd, args);
export const listen: Host['listen'] = (event, handler) => host.listen(event, handler);
export const emit: Host['emit'] = (event, payload, target) => host.emit(event, payload, target);
export const createChannel: Host['createChannel'] = (onmessage) => host.createChannel(onmessage);
export const currentWindow = () => host.currentWindow();
export const getVersion = () => host.getVersion();
export const getLabel = () => host.getLabel();
