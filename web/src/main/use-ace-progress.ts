// Progress of the sandbox's folder permission work, one entry per work folder.

import { useEffect, useSyncExternalStore } from 'react';
import { host as defaultHost, type HostApi } from '../host';

export type AceDirStatus = 'pending' | 'counting' | 'setting' | 'done' | 'skipped' | 'removing' | 'error';

export interface AceDirProgress {
  path: string;
  status: AceDirStatus | string;
  file_count: number;
  processed: number;
}

export interface AceProgress {
  workdir: string;
  processed: number;
  total: number;
  done: boolean;
  error?: string | null;
  dirs?: AceDirProgress[];
}

export const FINISHED_ENTRY_MS = 3000;
export const SUCCESS_CLOSE_MS = 1500;

/**
 * Closes the progress dialog SUCCESS_CLOSE_MS after the entry it shows first finishes without an
 * error. The sandbox repeats its finished event; a repeat of the same finish does not restart the
 * clock, another entry or a closed dialog stops it.
 */
export function createSuccessCloser(close: () => void, ms = SUCCESS_CLOSE_MS) {
  let finishedWorkdir: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    finishedWorkdir = null;
  };
  return {
    update(open: boolean, shown: AceProgress | undefined) {
      const finished = open && shown?.done && !shown.error ? shown.workdir : null;
      if (finished === finishedWorkdir) return;
      stop();
      if (finished === null) return;
      finishedWorkdir = finished;
      timer = setTimeout(() => {
        timer = null;
        finishedWorkdir = null;
        close();
      }, ms);
    },
    stop,
  };
}

export function createAceProgressStore(host: HostApi, log: Pick<Console, 'error'> = console) {
  let entries: AceProgress[] = [];
  const map = new Map<string, AceProgress>();
  const dropTimers = new Map<string, ReturnType<typeof setTimeout>>();
  const listeners = new Set<() => void>();
  const changed = () => {
    entries = [...map.values()];
    listeners.forEach((fn) => fn());
  };

  const onProgress = (payload: unknown) => {
    const p = payload as AceProgress | null;
    if (!p || typeof p.workdir !== 'string') return;
    map.set(p.workdir, p);
    const pending = dropTimers.get(p.workdir);
    if (pending) clearTimeout(pending);
    dropTimers.delete(p.workdir);
    if (p.done) {
      dropTimers.set(
        p.workdir,
        setTimeout(() => {
          dropTimers.delete(p.workdir);
          map.delete(p.workdir);
          changed();
        }, FINISHED_ENTRY_MS),
      );
    }
    changed();
  };

  return {
    getEntries: () => entries,
    subscribe(fn: () => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    /** Listens to the progress event; the returned function stops listening. */
    attach(): () => void {
      let unlisten: (() => void) | null = null;
      let detached = false;
      host.listen('workdir-ace-progress', ({ payload }) => onProgress(payload)).then(
        (fn) => (detached ? fn() : (unlisten = fn)),
        (e) => log.error('[ACE] listen workdir-ace-progress failed:', e),
      );
      return () => {
        detached = true;
        unlisten?.();
        dropTimers.forEach((t) => clearTimeout(t));
        dropTimers.clear();
      };
    },
  };
}

const pageAceProgress = createAceProgressStore(defaultHost);

export function useAceProgress() {
  const progresses = useSyncExternalStore(pageAceProgress.subscribe, pageAceProgress.getEntries);
  useEffect(() => pageAceProgress.attach(), []);
  return { progresses };
}
