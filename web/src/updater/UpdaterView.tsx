// The updater window, with its own title bar.

import { useEffect } from 'react';
import { Progress } from '../components';
import { installDragRegions } from '../drag-region';
import { useLocale } from '../i18n/locale';
import { useStore } from '../pages/store';
import { isForced, offer, percent, progressText, titleKey, type UpdaterModel } from './updater-model';
import './updater.css';

export function UpdaterView({ model }: { model: UpdaterModel }) {
  const { t } = useLocale();
  const s = useStore(model.store);
  useEffect(() => installDragRegions(), []);
  useEffect(() => {
    const stopping = model.start();
    return () => void stopping.then((stop) => stop());
  }, [model]);

  const forced = isForced(s);
  const current = offer(s);
  const busy = s.downloading || s.installing;
  const close = () => void model.close();

  return (
    <div className={`updater-page ${forced ? 'updater-forced' : ''}`}>
      <div className="updater-titlebar" data-drag-region>
        <span className="updater-title" data-drag-region>{t(titleKey(s))}</span>
        <button type="button" className="updater-close" aria-label="close" onClick={close}>✕</button>
      </div>
      <div className="updater-body">
        {s.mode === 'update' && (
          <>
            {forced ? (
              <div className="pg-note pg-note-error updater-banner">
                <strong>{t('updater.forcedBannerMessage', { version: current?.version ?? '' })}</strong>
                <div>{t('updater.forcedBannerDesc')}</div>
              </div>
            ) : (
              <div className="updater-headline">
                <span className="updater-badge">{t('updater.newVersionBadge')}</span>
                <span className="updater-version">v{current?.version ?? ''}</span>
                <span className="pg-muted">{t('updater.currentVersionHint', { version: current?.current ?? '' })}</span>
              </div>
            )}
            {current?.notes && (
              <>
                <h4 className="updater-notes-title">{t('updater.releaseNotes')}</h4>
                <pre className="pg-pre updater-notes">{current.notes}</pre>
              </>
            )}
            {busy && (
              <div className="updater-progress">
                <Progress percent={percent(s)} status={s.installing ? 'success' : 'active'} strokeColor={forced ? '#ff4d4f' : undefined} />
                <div className="pg-muted updater-progress-text">{progressText(s, t)}</div>
              </div>
            )}
            {s.error && !s.downloading && <div className="pg-note pg-note-error updater-error">{s.error}</div>}
            <div className="updater-buttons">
              {!forced && !busy && (
                <button type="button" className="nv-btn" onClick={() => void model.remindLater()}>{t('updater.remindLater')}</button>
              )}
              <button type="button" className={`nv-btn nv-btn-primary ${forced ? 'nv-btn-danger' : ''}`} disabled={busy}
                onClick={() => void model.download()}>
                {busy && <span className="nv-spinner nv-spinner-small" />}
                {s.downloading && !s.installing ? t('updater.downloadingBtn') : s.installing ? t('updater.installingBtn') : t('updater.updateNow')}
              </button>
            </div>
          </>
        )}
        {s.mode === 'latest' && (
          <div className="updater-latest">
            <div className="updater-check">✓</div>
            <div className="updater-latest-title">{t('updater.upToDateTitle')}</div>
            <div className="pg-muted">{t('updater.upToDateSub')}</div>
            <button type="button" className="nv-btn nv-btn-primary" onClick={close}>{t('common.close')}</button>
          </div>
        )}
        {s.mode === 'error' && (
          <>
            <div className="pg-note pg-note-error updater-banner">
              <strong>{s.error || t('updater.checkFailedDefault')}</strong>
              <div>{t('updater.checkFailedDesc')}</div>
            </div>
            <div className="updater-buttons">
              <button type="button" className="nv-btn nv-btn-primary" onClick={close}>{t('common.close')}</button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
