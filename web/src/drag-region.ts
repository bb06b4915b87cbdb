// Frameless windows are moved by pressing on elements marked with `data-drag-region`.

import { host as defaultHost, type Host } from './host';

const INTERACTIVE = 'button, a, input, select, textarea, [data-no-drag]';

/** Installs the page-wide handler once; returns the function that removes it. */
export function installDragRegions(host: Pick<Host, 'currentWindow'> = defaultHost, doc: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target?.closest?.('[data-drag-region]') || target.closest(INTERACTIVE)) return;
    e.preventDefault();
    host.currentWindow().startDragging().catch((err) => console.warn('[window] startDragging failed:', err));
  };
  doc.addEventListener('mousedown', onDown);
  return () => doc.removeEventListener('mousedown', onDown);
}
