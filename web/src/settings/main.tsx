import { currentWindow, getVersion, host } from '../host';
import { mountPage } from '../pages/mount';
import { createSettingsModel } from './settings-model';
import { SettingsView } from './SettingsView';

const model = createSettingsModel({ host, getVersion, closeWindow: () => currentWindow().close() });
mountPage(<SettingsView model={model} />);
