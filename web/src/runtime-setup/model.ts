// The runtime set-up window's rows and overall progress, from the runtime manager's progress events.

export interface RuntimeProgress {
  name: string;
  display_name?: string;
  stage?: string;
  percent?: number | null;
  error?: string | null;
}

export interface Texts {
  title: string;
  subtitle: string;
  subtitleDone: string;
  subtitleFailed: string;
  subtitleContinuing: string;
  close: string;
  retry: string;
  hide: string;
  overall: string;
  ready: string;
  pending: string;
  downloading: string;
  extracting: string;
  extractingNoPercent: string;
  done: string;
  error: string;
}

const ZH: Texts = {
  title: '正在初始化运行环境',
  subtitle: '首次启动需要下载必要的运行时组件，请稍候...',
  subtitleDone: '运行环境初始化完成，即将启动...',
  subtitleFailed: '部分运行环境安装失败，依赖它们的 MCP 服务暂时无法启动。程序会继续运行，下次启动时将自动重新安装。',
  subtitleContinuing: '运行环境仍在安装，主窗口已先打开；依赖这些运行环境的 MCP 服务要等安装完成后才能启动。',
  close: '知道了',
  retry: '重试',
  hide: '后台继续',
  overall: '总进度',
  ready: '已就绪',
  pending: '等待中',
  downloading: '下载中 {p}%',
  extracting: '解压中 {p}%',
  extractingNoPercent: '解压中...',
  done: '安装完成',
  error: '失败',
};

const EN: Texts = {
  title: 'Initializing runtime environment',
  subtitle: 'First launch needs to download required runtime components. Please wait...',
  subtitleDone: 'Runtime initialization complete. Launching...',
  subtitleFailed:
    'Some runtimes could not be installed, so MCP servers that need them cannot start yet. The program keeps running and installs them again at the next start.',
  subtitleContinuing:
    'The runtimes are still being installed; the main window is open already. MCP servers that need them can start once the installation is done.',
  close: 'OK',
  retry: 'Retry',
  hide: 'Continue in background',
  overall: 'Overall progress',
  ready: 'Ready',
  pending: 'Pending',
  downloading: 'Downloading {p}%',
  extracting: 'Extracting {p}%',
  extractingNoPercent: 'Extracting...',
  done: 'Installed',
  error: 'Failed',
};

/** English only for lang=en; Chinese for any other value or none. */
export function pageTexts(search: string): { texts: Texts; lang: 'en-US' | 'zh-CN' } {
  return new URLSearchParams(search).get('lang') === 'en' ? { texts: EN, lang: 'en-US' } : { texts: ZH, lang: 'zh-CN' };
}

const pct = (p: RuntimeProgress) => (typeof p.percent === 'number' && Number.isFinite(p.percent) ? p.percent : 0);

export function statusText(p: RuntimeProgress, t: Texts): string {
  const fill = (s: string) => s.replace('{p}', String(pct(p)));
  switch (p.stage) {
    case 'ready': return t.ready;
    case 'pending': return t.pending;
    case 'downloading': return fill(t.downloading);
    case 'extracting': return pct(p) > 0 ? fill(t.extracting) : t.extractingNoPercent;
    case 'done': return t.done;
    case 'error': return t.error;
    default: return '';
  }
}

export interface RowLook {
  marker: string;
  color: 'green' | 'grey' | 'blue' | 'orange' | 'red' | 'default';
  width: number;
}

export function rowLook(p: RuntimeProgress): RowLook {
  switch (p.stage) {
    case 'ready': return { marker: '✓', color: 'green', width: 100 };
    case 'pending': return { marker: '○', color: 'grey', width: 0 };
    case 'downloading': return { marker: '↓', color: 'blue', width: pct(p) };
    case 'extracting': return { marker: '⊙', color: 'orange', width: pct(p) };
    case 'done': return { marker: '✓', color: 'green', width: 100 };
    case 'error': return { marker: '✕', color: 'red', width: pct(p) };
    default: return { marker: '', color: 'default', width: 0 };
  }
}

const ENDED = new Set(['ready', 'done', 'error']);

/** The rows in the order of their first event, each with its latest event. */
export class RuntimeRows {
  private readonly latest = new Map<string, RuntimeProgress>();

  /** Takes one event; false when the payload is not a progress row. */
  update(payload: unknown): boolean {
    if (!payload || typeof payload !== 'object' || typeof (payload as RuntimeProgress).name !== 'string') return false;
    const p = payload as RuntimeProgress;
    // A Map keeps the first insertion's place when a key is set again.
    this.latest.set(p.name, p);
    return true;
  }

  rows(): RuntimeProgress[] {
    return [...this.latest.values()];
  }

  overallPercent(): number {
    const rows = this.rows();
    if (rows.length === 0) return 0;
    let sum = 0;
    for (const r of rows) {
      if (ENDED.has(r.stage ?? '')) sum += 1;
      else if (r.stage === 'downloading' || r.stage === 'extracting') sum += pct(r) / 100;
    }
    return Math.round((sum / rows.length) * 100);
  }

  allEnded(): boolean {
    const rows = this.rows();
    return rows.length > 0 && rows.every((r) => ENDED.has(r.stage ?? ''));
  }

  /** Whether a runtime ended without being installed. */
  anyFailed(): boolean {
    return this.rows().some((r) => r.stage === 'error');
  }
}

/** The run's state as the runtime manager sends it: whether a run goes on, and whether main came up meanwhile. */
export interface SetupRun {
  running: boolean;
  main_shown: boolean;
}

export function isSetupRun(payload: unknown): payload is SetupRun {
  const p = payload as SetupRun | null;
  return !!p && typeof p === 'object' && typeof p.running === 'boolean' && typeof p.main_shown === 'boolean';
}

export type View = 'working' | 'continuing' | 'done' | 'failed';

/** What the page shows: a failure (with its retry and a way out) once every row has ended and no run goes on. */
export function viewOf(rows: RuntimeRows, run: SetupRun | null): View {
  const running = run?.running ?? false;
  // Until the run's state is known (it comes after the rows it replays), rows that have all ended
  // may be only the first of the run: a failure is announced only once no run goes on.
  if (rows.allEnded() && run !== null && !running) return rows.anyFailed() ? 'failed' : 'done';
  if (rows.allEnded() && !rows.anyFailed()) return 'done';
  if (running && run?.main_shown) return 'continuing';
  return 'working';
}
