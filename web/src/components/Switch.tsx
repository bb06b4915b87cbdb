// An on/off toggle.

export interface SwitchProps {
  checked: boolean;
  onChange?: (checked: boolean) => void;
  disabled?: boolean;
  loading?: boolean;
}

export function Switch({ checked, onChange, disabled, loading }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled || loading}
      className={`nv-switch ${checked ? 'nv-switch-on' : ''} ${loading ? 'nv-switch-loading' : ''}`}
      onClick={() => onChange?.(!checked)}
    >
      <span className="nv-switch-knob" />
    </button>
  );
}
