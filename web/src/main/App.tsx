// The main window: a thin desktop frame around the platform application.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { ToastHost } from '../components';
import { showMessage } from '../dialogs';
import { host } from '../host';
import { pageLocale, useLocale } from '../i18n/locale';
import { installDragRegions } from '../drag-region';
import { appStore } from '../stores/app';
import { userStore } from '../stores/user';
import { AceProgressModal } from './AceProgressModal';
import { createDiagnostics } from './diagnostics';
import { createFrameBridge } from './frame-bridge';
import { frameOrigin, mainAppUrl } from './frame-origin';
import { CloseIcon, MaximizeIcon, MinimizeIcon, RefreshIcon } from './icons';
import { createSuccessCloser, useAceProgress } from './use-ace-progress';
import { useChannelBranding } from './use-channel-branding';
import { useRegion } from './use-region';
import './App.css';

const LOADING_MAX_MS = 5000;
const OVERLAY_AFTER_LOAD_MS = 500;
const REFRESH_LOCK_MS = 1000;
const IS_DEV = import.meta.env.DEV;

export function App() {
  const { locale, t } = useLocale();
  const { productName } = useRegion();
  const { channelTitleName, load: loadBranding } = useChannelBranding();
  const { progresses } = useAceProgress();
  const { baseUrl } = useSyncExternalStore(appStore.subscribe, appStore.getState);

  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [aceOpen, setAceOpen] = useState(false);
  const [aceWorkdir, setAceWorkdir] = useState('');
  const mainFrame = useRef<HTMLIFrameElement>(null);
  const frameUrl = mainAppUrl(baseUrl);
  const frameUrlRef = useRef(frameUrl);
  frameUrlRef.current = frameUrl;

  const reloadFrame = useCallback(() => {
    const frame = mainFrame.current;
    if (frame && frameUrlRef.current) frame.src = frameUrlRef.current;
  }, []);

  useEffect(() => installDragRegions(), []);

  useEffect(() => {
    let unmounted = false;
    const loadingTimer = setTimeout(() => setLoading(false), LOADING_MAX_MS);
    const diagnostics = createDiagnostics(host);
    const bridge = createFrameBridge({
      host,
      getFrame: () => mainFrame.current,
      getFrameOrigin: () => frameOrigin(appStore.getState().baseUrl),
      userStore,
      loadPluginCommands: () => import('../plugin-commands'),
      applyLocale: (l) => pageLocale.applyLocale(l),
      showMessage: (title, message, kind) => showMessage(host, title, message, kind),
      t: pageLocale.t,
      onReloadIframe: reloadFrame,
      onAceStarted: (payload) => {
        const workdir = (payload as { workdir?: unknown } | null)?.workdir;
        setAceWorkdir(typeof workdir === 'string' ? workdir : '');
        setAceOpen(true);
      },
    });
    const onMessage = (e: MessageEvent) => bridge.handleMessage(e);

    (async () => {
      await appStore.syncConfigFromBackend();
      const { baseUrl: configuredBase } = appStore.getState();
      await diagnostics.logFrontendEvent('app_config_synced', { baseUrl: configuredBase });
      await diagnostics.diagnoseChannel({ isDev: IS_DEV, baseUrl: configuredBase, href: window.location.href });
      void loadBranding(configuredBase);
      try {
        await host.invoke('start_ace_progress_emitter');
      } catch (e) {
        console.error('[ACE] start_ace_progress_emitter failed:', e);
      }
      if (unmounted) return;
      window.addEventListener('message', onMessage);
      await bridge.start();
    })();

    return () => {
      unmounted = true;
      clearTimeout(loadingTimer);
      window.removeEventListener('message', onMessage);
      bridge.stop();
    };
  }, [loadBranding, reloadFrame]);

  const current = progresses[0];
  const successCloser = useMemo(() => createSuccessCloser(() => setAceOpen(false)), []);
  useEffect(() => successCloser.update(aceOpen, current), [successCloser, aceOpen, current]);
  useEffect(() => () => successCloser.stop(), [successCloser]);

  const onFrameLoad = () => {
    if (!frameUrlRef.current) return;
    setTimeout(() => setLoading(false), OVERLAY_AFTER_LOAD_MS);
  };

  const refresh = () => {
    if (refreshing) return;
    setRefreshing(true);
    reloadFrame();
    setTimeout(() => setRefreshing(false), REFRESH_LOCK_MS);
  };

  const win = host.currentWindow();
  const windowCall = (p: Promise<unknown>) => p.catch((e) => console.error('[App] window operation failed:', e));
  const toggleMaximize = () =>
    windowCall(win.isMaximized().then((maximized) => (maximized ? win.unmaximize() : win.maximize())));

  const cancelAce = async () => {
    try {
      await host.invoke('cancel_ace_task', { workdir: aceWorkdir });
    } catch (e) {
      console.error('[ACE] cancel_ace_task failed:', e);
    }
    setAceOpen(false);
  };

  const title = (channelTitleName || productName) + (IS_DEV ? ' (Dev)' : '');

  return (
    <div className="main-page">
      <div className="main-toolbar" data-drag-region>
        <div className="main-title" data-drag-region>
          {title}
        </div>
        <div className="main-buttons">
          <button
            type="button"
            className={`main-btn main-btn-refresh ${refreshing ? 'main-refreshing' : ''}`}
            title={t('common.refresh')}
            onClick={refresh}
          >
            <RefreshIcon />
            <span>{t('common.refresh')}</span>
          </button>
          <button type="button" className="main-btn" aria-label="minimize" onClick={() => windowCall(win.minimize())}>
            <MinimizeIcon />
          </button>
          <button type="button" className="main-btn" aria-label="maximize" onClick={toggleMaximize}>
            <MaximizeIcon />
          </button>
          <button type="button" className="main-btn main-btn-close" aria-label="close" onClick={() => windowCall(win.close())}>
            <CloseIcon />
          </button>
        </div>
      </div>
      <div className="main-content">
        <iframe
          ref={mainFrame}
          className="main-frame"
          title="main_app"
          src={frameUrl ?? undefined}
          allow="clipboard-write"
          onLoad={onFrameLoad}
        />
        {loading && (
          <div className="main-overlay">
            <div className="main-overlay-discs">
              <span />
              <span />
            </div>
            <div className="main-overlay-text">{t('app.loading')}</div>
          </div>
        )}
      </div>
      <AceProgressModal
        open={aceOpen}
        progress={current}
        workdir={aceWorkdir}
        locale={locale}
        t={t}
        onCancel={cancelAce}
        onClose={() => setAceOpen(false)}
      />
      <ToastHost />
    </div>
  );
}
