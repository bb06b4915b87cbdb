// Stands in for a window's page until that page exists, so the window can still be closed.

import { createRoot } from 'react-dom/client';
import '../components';
import { useLocale } from '../i18n/locale';
import { WindowShell } from '../shell/WindowShell';

function Placeholder({ title }: { title: string }) {
  const { isEn } = useLocale();
  return (
    <WindowShell title={title}>
      <p className="placeholder-text">{isEn ? 'This page is not available yet.' : '此页面尚未提供。'}</p>
    </WindowShell>
  );
}

const root = document.getElementById('app')!;
createRoot(root).render(<Placeholder title={root.dataset.title ?? ''} />);
