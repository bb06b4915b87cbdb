// Channel diagnostics the main page writes into the desktop log at start.

import { errorText } from '../errors';
import type { HostApi } from '../host';

const KNOWN_MARKER_KEYS = new Set(['alias_id', 'template_id', 'template_installed_at']);

export function createDiagnostics(host: HostApi, log: Pick<Console, 'warn'> = console) {
  const logFrontendEvent = async (event: string, detail?: unknown) => {
    try {
      const args: Record<string, unknown> = { event };
      if (detail !== undefined) args.detail = JSON.stringify(detail);
      await host.invoke('log_channel_frontend_event', args);
    } catch (e) {
      log.warn('[channel] Failed to write frontend diagnostic log:', event, e);
    }
  };

  const diagnoseChannel = async (context: { isDev: boolean; baseUrl: string; href: string }) => {
    await logFrontendEvent('app_mounted_channel_diagnosis_start', context);
    let marker: Record<string, unknown> | null;
    try {
      marker = await host.invoke<Record<string, unknown> | null>('get_channel_marker');
    } catch (e) {
      await logFrontendEvent('get_channel_marker_failed', { error: errorText(e) });
      return;
    }
    if (marker && typeof marker === 'object') {
      await logFrontendEvent('get_channel_marker_result', {
        hasMarker: true,
        aliasId: marker.alias_id ?? null,
        templateId: marker.template_id ?? null,
        hasTemplateInstalledAt: 'template_installed_at' in marker,
        extraKeys: Object.keys(marker).filter((k) => !KNOWN_MARKER_KEYS.has(k)),
      });
    } else {
      await logFrontendEvent('get_channel_marker_result', { hasMarker: false });
    }
  };

  return { logFrontendEvent, diagnoseChannel };
}
