import { host } from '../host';
import { mountPage, pageNotifier, pageT } from '../pages/mount';
import { createMcpModel } from './mcp-model';
import { McpView } from './McpView';
import './mcp.css';

mountPage(<McpView model={createMcpModel({ host, notify: pageNotifier, t: pageT })} />);
