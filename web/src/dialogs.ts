// Native message dialogs of the desktop host.

import type { HostApi } from './host';

export type MessageKind = 'info' | 'warning' | 'error';

/** Shows a modal message box and settles when the user closes it. */
export async function showMessage(host: HostApi, title: string, message: string, kind: MessageKind): Promise<void> {
  await host.invoke('dialog|message', { title, message, kind });
}
