// The plugins window: the plugin list on the left, the file monitor on the right.

import { useEffect, useState } from 'react';
import { Confirm, Modal, Select, Switch, Tag } from '../components';
import { useLocale } from '../i18n/locale';
import type { Translate } from '../i18n/translate';
import { useStore } from '../pages/store';
import { WindowShell } from '../shell/WindowShell';
import { FILE_TYPE_GROUPS, flowMatches, flowName, pluginRunning, type PluginsModel, type PluginsState } from './plugins-model';
import './plugins.css';

// Drawn, not a character: a desktop without a colour emoji font would show a missing-glyph box.
function FolderIcon() {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" focusable="false">
      <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.6l2 2.2h8.4A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"
        fill="#f5b83d" />
      <path d="M3 9.5h18v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" fill="#ffc94d" />
    </svg>
  );
}

export function FlowSelector({ value, onChange, onFlowTypeChange, model, s, t }: {
  value: string;
  onChange(id: string): void;
  onFlowTypeChange(type: string | undefined): void;
  model: PluginsModel;
  s: PluginsState;
  t: Translate;
}) {
  useEffect(() => void model.loadSelectorFlows(), [model]);
  const byId = new Map(s.selectorFlows.map((f) => [f.id, f]));
  return (
    <div className="flow-selector">
      <Select<string>
        value={value || null}
        searchable
        loading={s.selectorLoading}
        placeholder={t('flowSelector.bindFlowPlaceholder')}
        notFoundText={t('flowSelector.empty')}
        filter={(input, o) => { const f = byId.get(o.value); return !!f && flowMatches(input, f); }}
        options={s.selectorFlows.map((f) => ({
          value: f.id,
          label: (
            <span className="flow-option">
              {f.name} {f.flow_type === 'workflow' ? <Tag color="blue">Workflow</Tag> : <Tag color="green">Chatflow</Tag>}
            </span>
          ),
        }))}
        onChange={(id) => {
          const next = id ?? '';
          onChange(next);
          onFlowTypeChange(byId.get(next)?.flow_type);
        }}
      />
      {s.selectorError && <div className="pg-note pg-note-error">{s.selectorError}</div>}
    </div>
  );
}

function FileMonitorPlugin({ model, s, t }: { model: PluginsModel; s: PluginsState; t: Translate }) {
  const fm = (key: string, values?: Record<string, string | number>) => t(`plugins.fileMonitor.${key}`, values);
  // The dialog's contents are made on its first opening and kept afterwards.
  const [dialogMade, setDialogMade] = useState(false);
  useEffect(() => { if (s.dialogOpen) setDialogMade(true); }, [s.dialogOpen]);
  const typeOptions = FILE_TYPE_GROUPS.flatMap(([group, types]) =>
    types.map((ext) => ({ value: ext, label: ext, group: fm(group) })),
  );
  const fieldError = (field: keyof PluginsState['errors']) =>
    s.errors[field] && <div className="pg-field-error">{t(s.errors[field]!)}</div>;

  return (
    <div className="fm">
      <div className="pg-section-title fm-header">
        <span>{fm('pageTitle')}</span>
        <button type="button" className="nv-btn nv-btn-primary" onClick={model.openCreate}>{fm('addConfig')}</button>
      </div>
      <div className="fm-list">
        {s.configsLoading && <div className="pg-loading"><span className="nv-spinner" /></div>}
        {!s.configsLoading && s.configs.length === 0 ? (
          <div className="pg-empty">{fm('emptyAlt')}</div>
        ) : (
          s.configs.map((c) => (
            <div key={c.id} className={`pg-section fm-config ${c.enabled ? '' : 'fm-disabled'}`} data-config={c.id}>
              <div className="pg-row">
                <span className="pg-item-name">{c.name}</span>
                {c.enabled ? <Tag color="green">{fm('enabledTag')}</Tag> : <Tag>{fm('disabledTag')}</Tag>}
                <span className="pg-grow" />
                <Switch checked={c.enabled} onChange={(on) => void model.toggle(c, on)} />
                <button type="button" className="nv-btn nv-btn-small" onClick={() => model.openEdit(c)}>{fm('edit')}</button>
                <Confirm title={fm('deleteConfirm')} okText={t('common.confirm')} cancelText={t('common.cancel')} danger
                  onConfirm={() => void model.remove(c)}>
                  <button type="button" className="nv-btn nv-btn-small nv-btn-danger">{fm('delete')}</button>
                </Confirm>
              </div>
              <div className="pg-muted">{fm('labelMonitorPath')} {c.monitor_path}</div>
              <div className="pg-muted">{fm('labelFileTypes')} {(c.file_types ?? []).join(', ')}</div>
              <div className="pg-muted">{fm('labelBoundFlow')} {flowName(c, s.flows)}</div>
            </div>
          ))
        )}
      </div>
      <div className="pg-section fm-status">
        <h4>{fm('monitorStatus')}</h4>
        <div className="pg-row">
          <span>{fm('totalConfigs')}: {s.status.total_configs}</span>
          <span>{fm('enabledConfigs')}: {s.status.enabled_configs}</span>
          <span>{fm('activeMonitors')}: {s.status.active_monitors}</span>
        </div>
      </div>
      {(s.dialogOpen || dialogMade) && (
        <Modal open={s.dialogOpen} width={600} title={s.editId !== null ? fm('editConfig') : fm('addConfig')} onClose={model.cancel}
          footer={
            <>
              <button type="button" className="nv-btn" onClick={model.cancel}>{t('common.cancel')}</button>
              <button type="button" className="nv-btn nv-btn-primary" disabled={s.saving} onClick={() => void model.save()}>
                {s.saving ? fm('saving') : t('common.confirm')}
              </button>
            </>
          }>
          <div className="pg-field">
            <label className="pg-field-label pg-required">{fm('configName')}</label>
            <input className="pg-input" name="name" value={s.form.name} placeholder={fm('configNamePlaceholder')}
              onChange={(e) => model.setForm({ name: e.target.value })} />
            {fieldError('name')}
          </div>
          <div className="pg-field">
            <label className="pg-field-label pg-required">{fm('watchPath')}</label>
            <div className="pg-row">
              <input className="pg-input pg-grow" name="monitor_path" readOnly value={s.form.monitor_path} placeholder={fm('watchPathPlaceholder')} />
              <button type="button" className="nv-btn" onClick={() => void model.chooseFolder()}>{fm('selectFolder')}</button>
            </div>
            {fieldError('monitor_path')}
          </div>
          <div className="pg-field">
            <label className="pg-field-label pg-required">{fm('fileTypes')}</label>
            <Select mode="tags" value={s.form.file_types} options={typeOptions} placeholder={fm('fileTypesPlaceholder')}
              onChange={(file_types) => model.setForm({ file_types })} />
            {fieldError('file_types')}
          </div>
          <div className="pg-field">
            <label className="pg-field-label pg-required">{fm('bindFlow')}</label>
            <FlowSelector value={s.form.flow_id} model={model} s={s} t={t}
              onChange={(flow_id) => model.setForm({ flow_id })} onFlowTypeChange={model.setFlowType} />
            {fieldError('flow_id')}
          </div>
          <div className="pg-field pg-row">
            <label className="pg-field-label">{fm('enabledStatus')}</label>
            <Switch checked={s.form.enabled} onChange={(enabled) => model.setForm({ enabled })} />
          </div>
        </Modal>
      )}
    </div>
  );
}

export function PluginsView({ model }: { model: PluginsModel }) {
  const { t } = useLocale();
  const s = useStore(model.store);
  const [selected, setSelected] = useState<string | null>('file_monitor');
  useEffect(() => void model.start(), [model]);
  const running = pluginRunning(s);

  return (
    <WindowShell title="插件管理" noPadding>
      <div className="plugins-layout">
        <aside className="plugins-list">
          <button type="button" className={`plugins-item ${selected === 'file_monitor' ? 'plugins-item-active' : ''}`}
            onClick={() => setSelected('file_monitor')}>
            <span className="plugins-icon" aria-hidden="true"><FolderIcon /></span>
            <span className="pg-grow">
              <span className="pg-item-name">{t('plugins.fileMonitorName')}</span>
              <span className="pg-muted plugins-desc">{t('plugins.fileMonitorDesc')}</span>
            </span>
            {running ? <Tag color="green">{t('plugins.fileMonitor.status.running')}</Tag> : <Tag>{t('plugins.fileMonitor.status.stopped')}</Tag>}
          </button>
        </aside>
        <main className="plugins-main">
          {selected === 'file_monitor' ? <FileMonitorPlugin model={model} s={s} t={t} /> : <div className="pg-empty">{t('plugins.selectPluginEmpty')}</div>}
        </main>
      </div>
    </WindowShell>
  );
}
