// A stand-in for the desktop host: records every call, answers commands from the test, and lets
// the test fire desktop events.

import type { EventHandler, HostApi, UnlistenFn } from '../../src/host';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeHost implements HostApi {
  readonly calls: Call[] = [];
  readonly emitted: { event: string; payload: unknown; target: string | null }[] = [];
  private readonly listeners = new Map<number, { event: string; fn: EventHandler<unknown> }>();
  private nextListener = 1;
  /** Commands answered at once; every other call waits for the test to settle it. */
  readonly answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  failListen = false;

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject });
      const answer = this.answers.get(cmd);
      if (answer) {
        try {
          resolve(answer(args) as T);
        } catch (e) {
          reject(e);
        }
      }
    });
  }

  async listen<T>(event: string, fn: EventHandler<T>): Promise<UnlistenFn> {
    if (this.failListen) throw 'listen refused';
    const id = this.nextListener++;
    this.listeners.set(id, { event, fn: fn as EventHandler<unknown> });
    return () => void this.listeners.delete(id);
  }

  async emit(event: string, payload: unknown = null, target: string | null = null): Promise<void> {
    this.emitted.push({ event, payload, target });
  }

  fire(event: string, payload: unknown) {
    for (const l of [...this.listeners.values()]) if (l.event === event) l.fn({ event, payload });
  }

  listenerCount(event?: string): number {
    return [...this.listeners.values()].filter((l) => event === undefined || l.event === event).length;
  }

  commands(name?: string): Call[] {
    return this.calls.filter((c) => name === undefined || c.cmd === name);
  }
}

/** Lets pending promise callbacks run. */
export const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
