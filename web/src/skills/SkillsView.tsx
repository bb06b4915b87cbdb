// The skills window.

import { useEffect } from 'react';
import { Confirm } from '../components';
import { useLocale } from '../i18n/locale';
import { InstallTasks } from '../pages/InstallTasks';
import { useStore } from '../pages/store';
import { WindowShell } from '../shell/WindowShell';
import type { SkillsModel } from './skills-model';

export function SkillsView({ model }: { model: SkillsModel }) {
  const { t } = useLocale();
  const s = useStore(model.store);
  useEffect(() => {
    const stopping = model.start();
    return () => void stopping.then((stop) => stop());
  }, [model]);

  return (
    <WindowShell title="Skills 管理">
      <InstallTasks tasks={Object.values(s.tasks)} t={t} section="skills" wording="skills" />
      <section className="pg-section">
        <h3 className="pg-section-title">
          {t('skills.sectionInstalled')}
          <button type="button" className="nv-btn nv-btn-small" disabled={s.loading} onClick={() => void model.loadList()}>
            {t('common.refresh')}
          </button>
        </h3>
        {s.loading ? (
          <div className="pg-loading"><span className="nv-spinner" />{t('common.loading')}</div>
        ) : s.skills.length === 0 ? (
          <div className="pg-empty">{t('skills.empty')}</div>
        ) : (
          s.skills.map((skill) => (
            <div key={skill.name} className="pg-list-item" data-skill={skill.name}>
              <div className="pg-grow">
                <div className="pg-item-name">{skill.name}</div>
                <div className="pg-muted">{skill.description}</div>
              </div>
              <div className="pg-actions">
                {s.updates[skill.name] !== undefined && (
                  <button type="button" className="nv-btn nv-btn-small nv-btn-primary" disabled={!!s.updating[skill.name]}
                    onClick={() => void model.update(skill.name)}>
                    {s.updating[skill.name] && <span className="nv-spinner nv-spinner-small" />}
                    {t('skills.update')}
                  </button>
                )}
                <Confirm title={t('skills.uninstallConfirmNamed', { name: skill.name })} okText={t('skills.uninstall')}
                  cancelText={t('common.cancel')} danger disabled={!!s.uninstalling[skill.name]}
                  onConfirm={() => void model.uninstall(skill.name)}>
                  <button type="button" className="nv-btn nv-btn-small nv-btn-danger" disabled={!!s.uninstalling[skill.name]}>
                    {s.uninstalling[skill.name] && <span className="nv-spinner nv-spinner-small" />}
                    {t('skills.uninstall')}
                  </button>
                </Confirm>
              </div>
            </div>
          ))
        )}
      </section>
    </WindowShell>
  );
}
