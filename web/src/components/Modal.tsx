// A centred dialog over a dimmed page.

import { useEffect, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface ModalProps {
  open: boolean;
  title?: ReactNode;
  width?: number;
  /** Shows the × button in the header. */
  closable?: boolean;
  maskClosable?: boolean;
  /** Closes on Escape. */
  keyboard?: boolean;
  footer?: ReactNode;
  onClose?: () => void;
  className?: string;
  children?: ReactNode;
}

export function Modal({
  open,
  title,
  width = 520,
  closable = true,
  maskClosable = true,
  keyboard = true,
  footer,
  onClose,
  className,
  children,
}: ModalProps) {
  useEffect(() => {
    if (!open || !keyboard || !onClose) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, keyboard, onClose]);

  if (!open) return null;
  return createPortal(
    <div className="nv-modal-mask" onMouseDown={(e) => maskClosable && e.target === e.currentTarget && onClose?.()}>
      <div className={`nv-modal ${className ?? ''}`} style={{ width }} role="dialog" aria-modal="true">
        {(title || closable) && (
          <div className="nv-modal-header">
            <div className="nv-modal-title">{title}</div>
            {closable && (
              <button type="button" className="nv-modal-close" aria-label="close" onClick={onClose}>
                ×
              </button>
            )}
          </div>
        )}
        <div className="nv-modal-body">{children}</div>
        {footer && <div className="nv-modal-footer">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
