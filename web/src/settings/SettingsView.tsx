// The settings window.

import { useEffect } from 'react';
import { Confirm, Tag } from '../components';
import { useLocale } from '../i18n/locale';
import { useStore } from '../pages/store';
import { WindowShell } from '../shell/WindowShell';
import { formatFileCount, formatSetTime, languageName, permissionText, type SettingsModel } from './settings-model';

export function SettingsView({ model }: { model: SettingsModel }) {
  const { t, locale } = useLocale();
  const s = useStore(model.store);
  useEffect(() => void model.start(), [model]);
  const onEnter = (e: React.KeyboardEvent) => e.key === 'Enter' && void model.save();

  return (
    <WindowShell title="设置">
      <section className="pg-section" data-section="basic">
        <h3 className="pg-section-title">{t('settings.sections.basic')}</h3>
        <div className="pg-field">
          <label className="pg-field-label" htmlFor="base-url">{t('settings.baseUrlLabel')}</label>
          <input id="base-url" className="pg-input" value={s.baseUrl} placeholder={t('settings.baseUrlPlaceholder')}
            onChange={(e) => model.setBaseUrl(e.target.value)} onKeyDown={onEnter} />
        </div>
        <div className="pg-field">
          <label className="pg-field-label" htmlFor="nats-url">{t('settings.natsUrlLabel')}</label>
          <input id="nats-url" className="pg-input" value={s.natsUrl} placeholder={t('settings.natsUrlPlaceholder')}
            onChange={(e) => model.setNatsUrl(e.target.value)} onKeyDown={onEnter} />
        </div>
        <div className="pg-row pg-field">
          <span className="pg-field-label">{t('settings.language')}</span>
          <span>{t('settings.languageHint', { name: languageName(locale) })}</span>
          <button type="button" className="pg-link" onClick={model.showMainWindow}>{t('settings.changeLanguageInMain')}</button>
        </div>
        <button type="button" className="nv-btn nv-btn-primary" disabled={s.saving} onClick={() => void model.save()}>
          {s.saving && <span className="nv-spinner nv-spinner-small" />}
          {t('settings.saveAll')}
        </button>
      </section>

      <section className="pg-section" data-section="sandbox">
        <h3 className="pg-section-title">{t('settings.sections.sandbox')}</h3>
        <p className="pg-muted">{t('settings.sandboxDesc')}</p>
        <div className="pg-row">
          <strong>{t('settings.sandboxFlowGroupTitle')}</strong>
          <Tag>{s.flows.length}</Tag>
        </div>
        {s.flowsLoading ? (
          <div className="pg-loading"><span className="nv-spinner" />{t('common.loading')}</div>
        ) : s.flows.length === 0 ? (
          <div className="pg-empty">{t('settings.sandboxFlowEmpty')}</div>
        ) : (
          <>
            {s.flows.map((row) => (
              <div key={row.flowId} className="pg-list-item" data-flow={row.flowId}>
                <div className="pg-grow">
                  <div className="pg-row">
                    <span className="pg-item-name">flow_id: {row.flowId}</span>
                    <Tag color="blue">{t('settings.sandboxFolderCountTag', { n: row.entry.folders?.length ?? 0 })}</Tag>
                    <Tag color="green">{t('settings.sandboxFileCountTag', { n: formatFileCount(row.entry.total_file_count ?? 0) })}</Tag>
                    <span className="pg-muted">{formatSetTime(row.entry.set_time)}</span>
                  </div>
                  {(row.entry.folders ?? []).map((f) => (
                    <div key={f.path} className="pg-row pg-muted">
                      <span className="pg-grow">{f.path}</span>
                      <span>{permissionText(f.access_mask, t)}</span>
                    </div>
                  ))}
                </div>
                <Confirm title={t('settings.sandboxCleanupSingleConfirm')} okText={t('common.confirm')} cancelText={t('common.cancel')}
                  disabled={row.busy} onConfirm={() => void model.cleanupFlow(row.flowId)}>
                  <button type="button" className="nv-btn nv-btn-small nv-btn-danger" disabled={row.busy}>
                    {t('settings.sandboxCleanup')}
                  </button>
                </Confirm>
              </div>
            ))}
            <Confirm title={t('settings.sandboxCleanupAllConfirm')} okText={t('settings.sandboxCleanupAllOk')} cancelText={t('common.cancel')}
              danger disabled={s.cleaningAll} onConfirm={() => void model.cleanupAll()}>
              <button type="button" className="nv-btn nv-btn-danger" disabled={s.cleaningAll}>{t('settings.sandboxCleanupAllBtn')}</button>
            </Confirm>
          </>
        )}
      </section>

      <section className="pg-section" data-section="config">
        <h3 className="pg-section-title">{t('settings.sections.configFile')}</h3>
        <p className="pg-muted">{t('settings.configFileDesc')}</p>
        <div className="pg-row">
          <button type="button" className="nv-btn" onClick={model.openConfigDir}>{t('settings.openConfigDir')}</button>
          <button type="button" className="nv-btn" onClick={model.openToolFailuresDir}>{t('settings.openToolFailuresDir')}</button>
          <button type="button" className="nv-btn" onClick={model.openLogDir}>{t('settings.openLogDir')}</button>
        </div>
      </section>

      <section className="pg-section" data-section="about">
        <h3 className="pg-section-title">{t('settings.sections.about')}</h3>
        <div className="pg-row">
          <span className="settings-version">{t('settings.aboutVersionPrefix')}{s.version ?? t('settings.versionLoading')}</span>
          <button type="button" className="nv-btn" disabled={s.checking} onClick={() => void model.checkUpdates()}>
            {s.checking && <span className="nv-spinner nv-spinner-small" />}
            {t('settings.checkForUpdates')}
          </button>
        </div>
      </section>
    </WindowShell>
  );
}
