import { createChannel, currentWindow, host } from '../host';
import { mountPage, pageT } from '../pages/mount';
import { createUpdaterModel } from './updater-model';
import { UpdaterView } from './UpdaterView';

const model = createUpdaterModel({
  host,
  createChannel,
  closeWindow: () => currentWindow().close(),
  search: window.location.search,
  userAgent: navigator.userAgent,
  t: pageT,
});
mountPage(<UpdaterView model={model} />);
