import { host } from '../host';
import { mountPage, pageNotifier, pageT } from '../pages/mount';
import * as commands from '../plugin-commands';
import { userStore } from '../stores/user';
import { createPluginsModel } from './plugins-model';
import { PluginsView } from './PluginsView';

const pickFolder = (title: string) =>
  host.invoke<string | null>('dialog|open', { directory: true, multiple: false, title });

mountPage(<PluginsView model={createPluginsModel({ commands, userStore, pickFolder, notify: pageNotifier, t: pageT })} />);
