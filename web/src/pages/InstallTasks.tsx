// The "install tasks" panel of the MCP and skills pages.

import { Tag } from '../components';
import type { Translate } from '../i18n/translate';
import { TASK_STATUS_COLOR, installProgressText, installTaskStatus, type InstallProgress, type ProgressWording } from './install-tasks';

export function InstallTasks({
  tasks,
  t,
  section,
  wording,
}: {
  tasks: InstallProgress[];
  t: Translate;
  /** The catalogue section holding the panel's own texts. */
  section: 'mcp' | 'skills';
  wording: ProgressWording;
}) {
  if (tasks.length === 0) return null;
  const label = { failed: 'taskStatusFailed', done: 'taskStatusDone', installing: 'taskStatusInstalling' } as const;
  return (
    <section className="pg-section pg-tasks">
      <h3 className="pg-section-title">{t(`${section}.sectionInstallTasks`)}</h3>
      {tasks.map((task) => {
        const status = installTaskStatus(task);
        return (
          <div key={task.task_id} className="pg-task" data-task={task.task_id}>
            <div className="pg-task-name">{task.name || t(`${section}.taskNameDownloading`)}</div>
            <div className="pg-task-text">{installProgressText(task, t, wording)}</div>
            <Tag color={TASK_STATUS_COLOR[status]}>
              {status === 'installing' && <span className="nv-spinner nv-spinner-small" />} {t(`${section}.${label[status]}`)}
            </Tag>
          </div>
        );
      })}
    </section>
  );
}
