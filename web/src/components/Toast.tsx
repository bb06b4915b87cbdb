// Short notices at the top of the page that disappear by themselves.

import { useSyncExternalStore } from 'react';

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
interface ToastItem {
  id: number;
  kind: ToastKind;
  text: string;
}

const DISPLAY_MS = 3000;
let items: ToastItem[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((fn) => fn());

function show(kind: ToastKind, text: string) {
  const id = nextId++;
  items = [...items, { id, kind, text }];
  changed();
  setTimeout(() => {
    items = items.filter((item) => item.id !== id);
    changed();
  }, DISPLAY_MS);
}

export const toast = {
  success: (text: string) => show('success', text),
  error: (text: string) => show('error', text),
  warning: (text: string) => show('warning', text),
  info: (text: string) => show('info', text),
};

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => void listeners.delete(fn);
};

const ICONS: Record<ToastKind, string> = { success: '✓', error: '✕', warning: '!', info: 'i' };

/** Rendered once per page; shows the notices raised through `toast`. */
export function ToastHost() {
  const current = useSyncExternalStore(subscribe, () => items);
  return (
    <div className="nv-toasts" role="status">
      {current.map((item) => (
        <div key={item.id} className={`nv-toast nv-toast-${item.kind}`}>
          <span className="nv-toast-icon">{ICONS[item.kind]}</span>
          <span>{item.text}</span>
        </div>
      ))}
    </div>
  );
}
