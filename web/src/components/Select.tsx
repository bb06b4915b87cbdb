// A drop-down list: one value, optionally searchable and clearable, or a list of free tags.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export interface SelectOption<V extends string | number = string> {
  value: V;
  label: ReactNode;
  /** The text typed search matches against; defaults to the label when it is text. */
  searchText?: string;
  /** Options of one group follow each other; a heading shows where a group starts. */
  group?: string;
}

interface BaseProps<V extends string | number> {
  options: SelectOption<V>[];
  placeholder?: string;
  searchable?: boolean;
  loading?: boolean;
  disabled?: boolean;
  notFoundText?: string;
  /** Replaces the default case-insensitive match of the typed text. */
  filter?: (input: string, option: SelectOption<V>) => boolean;
}

export interface SingleSelectProps<V extends string | number> extends BaseProps<V> {
  mode?: 'single';
  value: V | null | undefined;
  onChange: (value: V | null) => void;
  clearable?: boolean;
}

/** Several values; typed text that matches no option becomes a value of its own on Enter. */
export interface TagsSelectProps extends BaseProps<string> {
  mode: 'tags';
  value: string[];
  onChange: (value: string[]) => void;
}

const textOf = <V extends string | number>(o: SelectOption<V>) =>
  o.searchText ?? (typeof o.label === 'string' ? o.label : String(o.value));

export function Select<V extends string | number>(props: SingleSelectProps<V> | TagsSelectProps) {
  const { options, placeholder, searchable, loading, disabled, notFoundText } = props;
  const [open, setOpen] = useState(false);
  const [input, setInput] = useState('');
  const root = useRef<HTMLDivElement>(null);
  const tags = props.mode === 'tags';

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        setOpen(false);
        setInput('');
      }
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const visible = useMemo(() => {
    if (!input) return options;
    const match =
      (props.filter as ((i: string, o: SelectOption<string | number>) => boolean) | undefined) ??
      ((i: string, o: SelectOption<string | number>) => textOf(o).toLowerCase().includes(i.toLowerCase()));
    return (options as SelectOption<string | number>[]).filter((o) => match(input, o));
  }, [input, options, props.filter]);

  const choose = (value: string | number) => {
    if (props.mode === 'tags') {
      const v = String(value);
      props.onChange(props.value.includes(v) ? props.value.filter((x) => x !== v) : [...props.value, v]);
      setInput('');
    } else {
      (props.onChange as (v: string | number | null) => void)(value);
      setOpen(false);
      setInput('');
    }
  };

  const selected = props.mode === 'tags' ? null : options.find((o) => o.value === props.value);
  const isChosen = (v: string | number) =>
    props.mode === 'tags' ? props.value.includes(String(v)) : props.value === v;

  return (
    <div className={`nv-select ${open ? 'nv-select-open' : ''} ${disabled ? 'nv-select-disabled' : ''}`} ref={root}>
      <div className="nv-select-control" onClick={() => !disabled && setOpen(true)}>
        {props.mode === 'tags' &&
          props.value.map((v) => (
            <span key={v} className="nv-select-chip">
              {v}
              <button type="button" aria-label="remove" onClick={(e) => (e.stopPropagation(), choose(v))}>
                ×
              </button>
            </span>
          ))}
        {searchable || tags ? (
          <input
            className="nv-select-input"
            value={input}
            disabled={disabled}
            placeholder={tags ? (props.value.length ? '' : placeholder) : selected ? undefined : placeholder}
            onChange={(e) => (setInput(e.target.value), setOpen(true))}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && tags && input.trim()) {
                e.preventDefault();
                const typed = input.trim();
                if (!props.value.includes(typed)) choose(typed);
                else setInput('');
              }
            }}
          />
        ) : null}
        {!tags && !input && (
          <span className={`nv-select-value ${selected ? '' : 'nv-select-placeholder'}`}>
            {selected ? selected.label : searchable ? null : placeholder}
          </span>
        )}
        {!tags && props.clearable && selected && !disabled && (
          <button
            type="button"
            className="nv-select-clear"
            aria-label="clear"
            onClick={(e) => (e.stopPropagation(), (props.onChange as (v: null) => void)(null))}
          >
            ×
          </button>
        )}
        <span className="nv-select-arrow">{loading ? <span className="nv-spinner nv-spinner-small" /> : '▾'}</span>
      </div>
      {open && !disabled && (
        <div className="nv-select-dropdown" role="listbox">
          {visible.length === 0 ? (
            <div className="nv-select-empty">{loading ? <span className="nv-spinner nv-spinner-small" /> : notFoundText}</div>
          ) : (
            visible.map((o, i) => [
              o.group !== undefined && o.group !== visible[i - 1]?.group && (
                <div key={`group:${o.group}`} className="nv-select-group">
                  {o.group}
                </div>
              ),
              <div
                key={String(o.value)}
                role="option"
                aria-selected={isChosen(o.value)}
                className={`nv-select-option ${isChosen(o.value) ? 'nv-select-option-chosen' : ''}`}
                onMouseDown={(e) => (e.preventDefault(), choose(o.value))}
              >
                {o.label}
              </div>,
            ])
          )}
        </div>
      )}
    </div>
  );
}
