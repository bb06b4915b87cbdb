// A horizontal progress bar.

export interface ProgressProps {
  /** 0 to 100; values outside are clamped. */
  percent: number;
  status?: 'normal' | 'active' | 'success' | 'exception';
  /** An animated bar of unknown length. */
  indeterminate?: boolean;
  showInfo?: boolean;
  strokeColor?: string;
  height?: number;
}

export function Progress({ percent, status = 'normal', indeterminate, showInfo = true, strokeColor, height = 8 }: ProgressProps) {
  const clamped = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return (
    <div className={`nv-progress nv-progress-${status}`}>
      <div className="nv-progress-track" style={{ height }}>
        <div
          className={`nv-progress-bar ${indeterminate ? 'nv-progress-indeterminate' : ''}`}
          style={{ width: indeterminate ? undefined : `${clamped}%`, background: strokeColor }}
        />
      </div>
      {showInfo && !indeterminate && <span className="nv-progress-info">{Math.round(clamped)}%</span>}
    </div>
  );
}
