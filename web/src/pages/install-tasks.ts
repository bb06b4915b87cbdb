// Install progress as the MCP and skills pages show it: one task per task id, with its text and tag.

import type { TagColor } from '../components';
import type { Translate } from '../i18n/translate';

export interface InstallProgress {
  task_id: string;
  name?: string | null;
  step?: string | null;
  message?: string | null;
  pct?: number | null;
  done?: boolean;
  error?: string | null;
}

/** The two pages word the same steps slightly differently. */
export type ProgressWording = 'mcp' | 'skills';

export function installProgressText(p: InstallProgress, t: Translate, wording: ProgressWording): string {
  if (p.error) return t('installProgress.failed', { detail: p.message ?? '' });
  switch (p.step) {
    case 'downloading':
      return t('installProgress.downloading', { pct: p.pct ?? 0 });
    case 'extracting':
      if (wording === 'skills' && p.name) return t('installProgress.installingNamed', { name: p.name });
      return t('installProgress.extracting');
    case 'registering':
      if (wording === 'mcp') return t('installProgress.registering');
      break;
    case 'done':
      return t('installProgress.done');
  }
  return p.message ?? '';
}

export type TaskStatus = 'failed' | 'done' | 'installing';

export function installTaskStatus(p: InstallProgress): TaskStatus {
  if (p.error) return 'failed';
  return p.done ? 'done' : 'installing';
}

export const TASK_STATUS_COLOR: Record<TaskStatus, TagColor> = { failed: 'red', done: 'green', installing: 'blue' };

export function isInstallProgress(value: unknown): value is InstallProgress {
  return !!value && typeof value === 'object' && typeof (value as { task_id?: unknown }).task_id === 'string';
}
