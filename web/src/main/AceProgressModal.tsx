// The dialog that shows the sandbox's folder permission work while the user waits for it.

import { useEffect, useRef, useState } from 'react';
import { Modal, Progress } from '../components';
import type { Translate } from '../i18n/translate';
import type { AceDirProgress, AceProgress } from './use-ace-progress';

export const LARGE_DIR_WARNING_S = 10;
const TICK_MS = 1000;

const STATUS_MARKS: Record<string, string> = {
  done: '✅',
  counting: '⏳',
  setting: '⏳',
  pending: '⏸',
  removing: '🗑',
  skipped: '⏭',
  error: '❌',
};

export function acePercent(progress: AceProgress | undefined): number {
  if (!progress || !progress.total) return 0;
  return Math.min(100, Math.round((progress.processed / progress.total) * 100));
}

export function aceLabel(workdir: string, t: Translate): string {
  return workdir.startsWith('flow:') ? t('ace.flowDirLabel') : workdir;
}

interface Props {
  open: boolean;
  progress: AceProgress | undefined;
  workdir: string;
  locale: string;
  t: Translate;
  onCancel(): void;
  onClose(): void;
}

/** Seconds since the progress began and since each folder entered "counting"; ticks until done. */
function useClocks(progress: AceProgress | undefined, open: boolean) {
  const [now, setNow] = useState(() => Date.now());
  const startedAt = useRef<{ workdir: string; at: number } | null>(null);
  const countingSince = useRef(new Map<string, number>());

  if (progress && startedAt.current?.workdir !== progress.workdir) {
    startedAt.current = { workdir: progress.workdir, at: Date.now() };
    countingSince.current.clear();
  }
  const counting = new Set((progress?.dirs ?? []).filter((d) => d.status === 'counting').map((d) => d.path));
  for (const path of [...countingSince.current.keys()]) if (!counting.has(path)) countingSince.current.delete(path);
  for (const path of counting) if (!countingSince.current.has(path)) countingSince.current.set(path, Date.now());

  const running = open && !!progress && !progress.done;
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [running]);

  const seconds = (since: number) => Math.max(0, Math.floor((Math.max(now, since) - since) / 1000));
  return {
    elapsed: startedAt.current ? seconds(startedAt.current.at) : 0,
    countingSeconds: (path: string) => {
      const since = countingSince.current.get(path);
      return since === undefined ? 0 : seconds(since);
    },
  };
}

export function AceProgressModal({ open, progress, workdir, locale, t, onCancel, onClose }: Props) {
  const { elapsed, countingSeconds } = useClocks(progress, open);
  const num = (n: number | undefined) => (n ?? 0).toLocaleString(locale);
  const files = (n: number | undefined) => t('ace.fileCountUnit', { n: num(n) });
  const dirs = progress?.dirs ?? [];
  const label = aceLabel(workdir, t);
  const percent = acePercent(progress);
  const finished = !!progress?.done;
  const failed = finished && !!progress?.error;

  const runningInfo = (d: AceDirProgress): string => {
    switch (d.status) {
      case 'counting':
        return t('ace.countingDirHint', { n: countingSeconds(d.path) }) + (d.file_count > 0 ? ` ${files(d.file_count)}` : '');
      case 'setting':
        return files(d.file_count);
      case 'done':
        return `${files(d.file_count || d.processed)}   ${t('ace.statusDone')}`;
      case 'skipped':
        return t('ace.statusSkipped');
      case 'removing':
        return t('ace.statusRemoving');
      case 'error':
        return t('ace.statusError');
      default:
        return t('ace.statusPending');
    }
  };

  const finishedInfo = (d: AceDirProgress): string => {
    if (d.status === 'skipped') return t('ace.statusSkippedShort');
    if (d.status === 'error') return t('ace.statusError');
    return files(d.file_count || d.processed);
  };

  const dirList = (info: (d: AceDirProgress) => string, warnings: boolean) => (
    <div className="ace-dirs">
      {dirs.map((d) => (
        <div key={d.path}>
          <div className="ace-dir">
            <span className="ace-dir-mark">{STATUS_MARKS[d.status] ?? '⏸'}</span>
            <span className="ace-dir-path" title={d.path}>
              <bdi>{d.path}</bdi>
            </span>
            <span className="ace-dir-info">{info(d)}</span>
          </div>
          {warnings && d.status === 'counting' && countingSeconds(d.path) >= LARGE_DIR_WARNING_S && (
            <div className="ace-dir-warning">⚠️ {t('ace.largeDirWarning')}</div>
          )}
        </div>
      ))}
    </div>
  );

  let body;
  if (failed) {
    body = (
      <>
        <div className="ace-header">❌ {t('ace.modalErrorTitle')}</div>
        <div className="ace-error">{progress?.error}</div>
        <div className="ace-actions">
          <button type="button" className="nv-btn" onClick={onClose}>
            {t('ace.close')}
          </button>
        </div>
      </>
    );
  } else if (finished) {
    body = (
      <>
        <div className="ace-header">✅ {t('ace.modalSuccessTitle')}</div>
        {dirs.length > 0 ? dirList(finishedInfo, false) : <div className="ace-label">{label}</div>}
        <div className="ace-summary">
          <span>{t('ace.finishedTotal', { n: num(progress?.processed) })}</span>
          <span>{t('ace.finishedElapsed', { n: elapsed })}</span>
        </div>
      </>
    );
  } else {
    const total = progress?.total ?? 0;
    body = (
      <>
        <div className="ace-header">🔒 {t('ace.modalSettingTitle')}</div>
        {dirs.length > 0 ? (
          dirList(runningInfo, true)
        ) : (
          <>
            <div className="ace-label">{label}</div>
            {!total && (
              <>
                <div className="ace-hint">{t('ace.countingHint')}</div>
                <Progress percent={0} indeterminate height={10} />
              </>
            )}
          </>
        )}
        {total > 0 && (
          <>
            <Progress percent={percent} status="active" height={10} />
            <div className="ace-counts">
              <span>{t('ace.fileCountFraction', { processed: num(progress?.processed), total: num(total) })}</span>
              <span>{t('ace.elapsedHint', { n: elapsed })}</span>
            </div>
          </>
        )}
        <div className="ace-tip">{t('ace.tipNoOperate')}</div>
        <div className="ace-actions">
          <button type="button" className="nv-btn" onClick={onCancel}>
            {t('ace.cancel')}
          </button>
        </div>
      </>
    );
  }

  return (
    <Modal open={open} width={420} closable={false} maskClosable={false} keyboard={false} className="ace-modal">
      {body}
    </Modal>
  );
}
