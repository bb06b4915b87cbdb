// Frameless windows are moved by pressing on elements marked with `data-drag-region`, and
// maximised or restored by a double press there, as a title bar is.

import { host as defaultHost, type Host } from './host';

const INTERACTIVE = 'button, a, input, select, textarea, [data-no-drag]';

/** Installs the page-wide handler once; returns the function that removes it. */
export function installDragRegions(host: Pick<Host, 'currentWindow'> = defaultHost, doc: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target?.closest?.('[data-drag-region]') || target.closest(INTERACTIVE)) return;
    e.preventDefault();
    const win = host.currentWindow();
    // The first press hands the pointer to the window manager's move, so the page never sees a
    // dblclick; the press count of the second press is what tells a double press.
    if (e.detail > 0 && e.detail % 2 === 0) {
      win.toggleMaximize().catch((err) => console.warn('[window] toggleMaximize failed:', err));
      return;
    }
    win.startDragging().catch((err) => console.warn('[window] startDragging failed:', err));
  };
  doc.addEventListener('mousedown', onDown);
  return () => doc.removeEventListener('mousedown', onDown);
}
