// A small confirmation pop-over anchored to the control that asks for it.

import { useEffect, useRef, useState, type ReactNode } from 'react';

export interface ConfirmProps {
  title: ReactNode;
  okText: string;
  cancelText: string;
  danger?: boolean;
  onConfirm: () => void;
  disabled?: boolean;
  /** The control that opens the pop-over when clicked. */
  children: ReactNode;
}

export function Confirm({ title, okText, cancelText, danger, onConfirm, disabled, children }: ConfirmProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  return (
    <span className="nv-confirm" ref={root}>
      <span onClickCapture={() => !disabled && setOpen(true)}>{children}</span>
      {open && (
        <div className="nv-confirm-pop" role="alertdialog">
          <div className="nv-confirm-title">{title}</div>
          <div className="nv-confirm-actions">
            <button type="button" className="nv-btn nv-btn-small" onClick={() => setOpen(false)}>
              {cancelText}
            </button>
            <button
              type="button"
              className={`nv-btn nv-btn-small ${danger ? 'nv-btn-danger' : 'nv-btn-primary'}`}
              onClick={() => {
                setOpen(false);
                onConfirm();
              }}
            >
              {okText}
            </button>
          </div>
        </div>
      )}
    </span>
  );
}
