// The frame of the secondary windows: a draggable title bar with a close button over the content.

import { useEffect, type ReactNode } from 'react';
import { host } from '../host';
import { installDragRegions } from '../drag-region';
import './WindowShell.css';

export interface WindowShellProps {
  title: string;
  noPadding?: boolean;
  children?: ReactNode;
}

export function WindowShell({ title, noPadding, children }: WindowShellProps) {
  useEffect(() => installDragRegions(), []);
  const close = () => {
    host.currentWindow().close().catch((e) => console.error('[WindowShell] close failed:', e));
  };
  return (
    <div className="window-shell">
      <div className="window-shell-titlebar" data-drag-region>
        <div className="window-shell-title" data-drag-region>
          {title}
        </div>
        <div className="window-shell-buttons" data-no-drag>
          <button type="button" className="window-shell-close" aria-label="close" onClick={close}>
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M1 1l10 10M11 1L1 11" stroke="currentColor" strokeWidth="1.4" fill="none" />
            </svg>
          </button>
        </div>
      </div>
      <div className={noPadding ? 'window-shell-content window-shell-content-bare' : 'window-shell-content'}>{children}</div>
    </div>
  );
}
