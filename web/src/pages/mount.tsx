// Mounts a secondary page into its "app" element together with the page-wide notices.

import type { ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { ToastHost, toast } from '../components';
import { pageLocale } from '../i18n/locale';
import type { Notifier } from './store';
import './pages.css';

export const pageNotifier: Notifier = toast;

/** The current page language's texts, read at call time so models follow a language change. */
export const pageT = pageLocale.t;

export function mountPage(view: ReactNode) {
  createRoot(document.getElementById('app')!).render(
    <>
      {view}
      <ToastHost />
    </>,
  );
}
