// The MCP window.

import { useEffect } from 'react';
import { Confirm, Modal, Select, Switch, Tag } from '../components';
import { useLocale } from '../i18n/locale';
import type { Translate } from '../i18n/translate';
import { InstallTasks } from '../pages/InstallTasks';
import { useStore } from '../pages/store';
import { WindowShell } from '../shell/WindowShell';
import {
  PASTE_PLACEHOLDER,
  launchColor,
  serverActions,
  stateTag,
  type McpModel,
  type McpServerListItem,
  type McpState,
} from './mcp-model';
import { arrayFromText, formFields, objectFromText, type FormField } from './tool-form';

function ServerRow({ item, s, model, t }: { item: McpServerListItem; s: McpState; model: McpModel; t: Translate }) {
  const tag = stateTag(item.state, t);
  const actions = serverActions(item);
  const small = 'nv-btn nv-btn-small';
  return (
    <div className="pg-list-item" data-server={item.name}>
      <div className="pg-grow">
        <div className="pg-row">
          <span className="pg-item-name">{item.display_name || item.name}</span>
          <Tag color={tag.color}>{tag.label}</Tag>
          {item.is_builtin && <Tag color="cyan">{t('mcp.builtin')}</Tag>}
          {item.launch_type && <Tag color={launchColor(item.launch_type)}>{item.launch_type}</Tag>}
          {(item.tool_count ?? 0) > 0 && <span className="pg-muted">{t('mcp.toolCount', { n: item.tool_count! })}</span>}
          {item.install_status === 'failed' && <Tag color="red">{t('mcp.installFailed')}</Tag>}
        </div>
      </div>
      <div className="pg-actions">
        {actions.includes('retryInstall') && (
          <button type="button" className={small} disabled={!!s.installing[item.name]} onClick={() => void model.retryInstall(item.name)}>
            {t('mcp.retryInstall')}
          </button>
        )}
        {actions.includes('start') && (
          <button type="button" className={`${small} nv-btn-primary`} disabled={!!s.starting[item.name]} onClick={() => void model.startServer(item.name)}>
            {s.starting[item.name] && <span className="nv-spinner nv-spinner-small" />}
            {t('mcp.start')}
          </button>
        )}
        {actions.includes('stop') && (
          <button type="button" className={small} disabled={!!s.stopping[item.name]} onClick={() => void model.stopServer(item.name)}>
            {t('mcp.stop')}
          </button>
        )}
        {actions.includes('test') && (
          <button type="button" className={small} onClick={() => void model.openTest(item)}>
            {t('mcp.test')}
          </button>
        )}
        {actions.includes('uninstall') && (
          <Confirm title={t('mcp.uninstallConfirmNamed', { name: item.name })} okText={t('mcp.uninstall')} cancelText={t('mcp.cancel')}
            danger disabled={!!s.uninstalling[item.name]} onConfirm={() => void model.uninstall(item.name)}>
            <button type="button" className={`${small} nv-btn-danger`} disabled={!!s.uninstalling[item.name]}>
              {t('mcp.uninstall')}
            </button>
          </Confirm>
        )}
      </div>
    </div>
  );
}

function ArgField({ field, s, model, t }: { field: FormField; s: McpState; model: McpModel; t: Translate }) {
  const value = s.test.values[field.name];
  const text = s.test.texts[field.name] ?? '';
  switch (field.kind) {
    case 'enum':
      return (
        <Select<string>
          value={value === undefined ? null : String(value)}
          options={field.options.map((o) => ({ value: String(o), label: String(o) }))}
          placeholder={field.placeholder || t('mcp.paramSelectPlaceholder')}
          clearable
          onChange={(v) => model.setArg(field.name, v === null ? undefined : field.options.find((o) => String(o) === v))}
        />
      );
    case 'string':
      return <input className="pg-input" value={typeof value === 'string' ? value : ''} placeholder={field.placeholder}
        onChange={(e) => model.setArg(field.name, e.target.value)} />;
    case 'number':
      return <input className="pg-input" type="number" min={field.min} max={field.max} placeholder={field.placeholder}
        value={typeof value === 'number' ? value : ''}
        onChange={(e) => model.setArg(field.name, e.target.value === '' ? undefined : Number(e.target.value))} />;
    case 'boolean':
      return <Switch checked={value === true} onChange={(on) => model.setArg(field.name, on)} />;
    case 'array':
      return (
        <>
          <textarea className="pg-textarea" rows={3} value={text} placeholder={field.placeholder || t('mcp.paramArrayHint')}
            onChange={(e) => model.setArgText(field.name, e.target.value)}
            onBlur={() => model.setArg(field.name, arrayFromText(text))} />
          <div className="pg-muted">{t('mcp.paramArrayHint')}</div>
        </>
      );
    case 'object':
      return <textarea className="pg-textarea" rows={3} value={text} placeholder={field.placeholder || t('mcp.paramObjectPlaceholder')}
        onChange={(e) => model.setArgText(field.name, e.target.value)}
        onBlur={() => model.setArg(field.name, objectFromText(text))} />;
    default:
      return <textarea className="pg-textarea" rows={2} value={text} placeholder={field.placeholder}
        onChange={(e) => (model.setArgText(field.name, e.target.value), model.setArg(field.name, e.target.value))} />;
  }
}

function TestDialog({ s, model, t }: { s: McpState; model: McpModel; t: Translate }) {
  const test = s.test;
  const tool = test.tools.find((x) => x.name === test.toolName);
  const fields = formFields(test.schema);
  const name = test.server ? test.server.display_name || test.server.name : '';
  return (
    <Modal open={test.open} width={620} title={t('mcp.testModalTitle', { name })} onClose={model.closeTest}
      footer={<button type="button" className="nv-btn" onClick={model.closeTest}>{t('mcp.close')}</button>}>
      {test.loading ? (
        <div className="pg-loading"><span className="nv-spinner" />{t('mcp.loadingTools')}</div>
      ) : test.tools.length === 0 ? (
        <div className="pg-empty">{t('mcp.emptyTools')}</div>
      ) : (
        <>
          <Select<string>
            value={test.toolName}
            searchable
            placeholder={t('mcp.selectToolPlaceholder')}
            notFoundText={t('common.empty')}
            options={test.tools.map((x) => ({
              value: x.name,
              label: <span>{x.name}{x.description && <span className="pg-muted"> — {x.description}</span>}</span>,
              searchText: `${x.name} ${x.description ?? ''}`,
            }))}
            onChange={(v) => model.chooseTool(v)}
          />
          {tool?.description && <div className="pg-note mcp-tool-note">{tool.description}</div>}
          {fields.length > 0 && (
            <div className="mcp-params">
              <h4>{t('mcp.paramsTitle')}</h4>
              {fields.map((f) => (
                <div key={f.name} className="pg-field" data-param={f.name}>
                  <label className={`pg-field-label ${f.required ? 'pg-required' : ''}`}>{f.label}</label>
                  <ArgField field={f} s={s} model={model} t={t} />
                </div>
              ))}
            </div>
          )}
          <button type="button" className="nv-btn nv-btn-primary" disabled={!test.toolName || test.running} onClick={() => void model.runTest()}>
            {test.running && <span className="nv-spinner nv-spinner-small" />}
            {t('mcp.runTest')}
          </button>
          {test.result && (
            <div className="mcp-result">
              <h4>{t('mcp.resultTitle')} {test.result.ok
                ? <Tag color="green">{t('mcp.resultSuccess')}</Tag>
                : <Tag color="red">{t('mcp.resultFailed')}</Tag>}</h4>
              <pre className="pg-pre">{test.result.ok ? JSON.stringify(test.result.value, null, 2) : test.result.error}</pre>
            </div>
          )}
        </>
      )}
    </Modal>
  );
}

export function McpView({ model }: { model: McpModel }) {
  const { t } = useLocale();
  const s = useStore(model.store);
  useEffect(() => {
    const stopping = model.start();
    return () => void stopping.then((stop) => stop());
  }, [model]);

  return (
    <WindowShell title="MCP 管理">
      <section className="pg-section">
        <h3 className="pg-section-title">{t('mcp.sectionAdd')}</h3>
        <textarea className="pg-textarea" rows={3} value={s.jsonText} placeholder={PASTE_PLACEHOLDER}
          onChange={(e) => model.setJsonText(e.target.value)} />
        <div className="pg-row">
          <button type="button" className="nv-btn" disabled={!s.jsonText.trim() || s.parsing} onClick={() => void model.parse()}>
            {s.parsing && <span className="nv-spinner nv-spinner-small" />}
            {t('mcp.parsePreview')}
          </button>
        </div>
        {s.preview && (
          <div className="mcp-preview">
            <div className="pg-field">
              <label className="pg-field-label">{t('mcp.previewName')}</label>
              <input className="pg-input" value={s.customName} placeholder={s.preview.name} onChange={(e) => model.setCustomName(e.target.value)} />
            </div>
            <div className="pg-row"><span className="pg-field-label">{t('mcp.previewType')}</span>
              <Tag color={launchColor(s.preview.launch_type)}>{s.preview.launch_type}</Tag></div>
            <div className="pg-row"><span className="pg-field-label">{t('mcp.previewIdentifier')}</span><span>{s.preview.identifier}</span></div>
            {s.preview.requires_install && (
              <div className="pg-row"><span className="pg-field-label">{t('mcp.previewInstall')}</span>
                <span className="pg-muted">{t('mcp.previewInstallHint')}</span></div>
            )}
            {(s.preview.env_keys?.length ?? 0) > 0 && (
              <div className="pg-row"><span className="pg-field-label">{t('mcp.previewEnvKeys')}</span><span>{s.preview.env_keys!.join(', ')}</span></div>
            )}
            <div className="pg-row">
              <button type="button" className="nv-btn" onClick={model.cancelPreview}>{t('mcp.cancel')}</button>
              <button type="button" className="nv-btn nv-btn-primary" disabled={s.adding} onClick={() => void model.confirmAdd()}>
                {s.adding && <span className="nv-spinner nv-spinner-small" />}
                {t('mcp.confirmAdd')}
              </button>
            </div>
          </div>
        )}
      </section>

      <InstallTasks tasks={Object.values(s.tasks)} t={t} section="mcp" wording="mcp" />

      <section className="pg-section">
        <h3 className="pg-section-title">
          {t('mcp.sectionList')}
          <button type="button" className="nv-btn nv-btn-small" disabled={s.loading} onClick={() => void model.loadList(true)}>
            {t('common.refresh')}
          </button>
        </h3>
        {s.loading ? (
          <div className="pg-loading"><span className="nv-spinner" />{t('common.loading')}</div>
        ) : s.servers.length === 0 ? (
          <div className="pg-empty">{t('mcp.empty')}</div>
        ) : (
          s.servers.map((item) => <ServerRow key={item.name} item={item} s={s} model={model} t={t} />)
        )}
      </section>
      <TestDialog s={s} model={model} t={t} />
    </WindowShell>
  );
}
