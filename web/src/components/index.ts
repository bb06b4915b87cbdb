// Our own small UI components, shared by every page.

import './components.css';

export { Confirm } from './Confirm';
export { Modal } from './Modal';
export { Progress } from './Progress';
export { Select, type SelectOption } from './Select';
export { Switch } from './Switch';
export { Tag, type TagColor } from './Tag';
export { ToastHost, toast } from './Toast';
