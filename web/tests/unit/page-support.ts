// What the page-model tests share: the Chinese texts and a notice recorder.

import { translate, type Translate } from '../../src/i18n/translate';
import type { Notifier } from '../../src/pages/store';

export const zh: Translate = (path, values) => translate('zh-CN', path, values);

export function recorder(): Notifier & { shown: [string, string][] } {
  const shown: [string, string][] = [];
  return {
    shown,
    success: (text) => void shown.push(['success', text]),
    error: (text) => void shown.push(['error', text]),
    warning: (text) => void shown.push(['warning', text]),
  };
}

export const quiet = { error: () => undefined, warn: () => undefined, log: () => undefined };
