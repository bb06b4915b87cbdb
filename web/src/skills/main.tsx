import { host } from '../host';
import { mountPage, pageNotifier, pageT } from '../pages/mount';
import { createSkillsModel } from './skills-model';
import { SkillsView } from './SkillsView';

mountPage(<SkillsView model={createSkillsModel({ host, notify: pageNotifier, t: pageT })} />);
