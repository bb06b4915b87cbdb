// What the skills page does: the installed skills, their known updates, uninstalls, and the
// progress of installations started elsewhere.

import { errorText } from '../errors';
import type { HostApi, UnlistenFn } from '../host';
import type { Translate } from '../i18n/translate';
import { isInstallProgress, type InstallProgress } from '../pages/install-tasks';
import { createStore, withKey, type Notifier } from '../pages/store';

export interface LocalSkill {
  name: string;
  description?: string;
}

export interface SkillsState {
  skills: LocalSkill[];
  loading: boolean;
  /** Skill name to the market hash of its newer package. */
  updates: Record<string, string>;
  uninstalling: Record<string, boolean>;
  updating: Record<string, boolean>;
  tasks: Record<string, InstallProgress>;
}

export const SKILLS_TIMING = { taskDropMs: 3000 };

interface Deps {
  host: HostApi;
  notify: Notifier;
  t: Translate;
  log?: Pick<Console, 'error'>;
  timing?: typeof SKILLS_TIMING;
}

export function createSkillsModel({ host, notify, t, log = console, timing = SKILLS_TIMING }: Deps) {
  const store = createStore<SkillsState>({ skills: [], loading: false, updates: {}, uninstalling: {}, updating: {}, tasks: {} });
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const loadList = async () => {
    store.set({ loading: true });
    try {
      const list = await host.invoke<unknown>('list_local_skills_cmd');
      if (Array.isArray(list)) store.set({ skills: list as LocalSkill[] });
    } catch (e) {
      log.error('[Skills] list_local_skills_cmd failed:', e);
    }
    store.set({ loading: false });
  };

  const checkUpdates = async () => {
    const names = store.get().skills.map((s) => s.name);
    if (names.length === 0) return;
    try {
      const reply = await host.invoke<unknown>('check_skill_updates_cmd', { names });
      const updates: Record<string, string> = {};
      if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
        for (const [name, hash] of Object.entries(reply)) if (typeof hash === 'string') updates[name] = hash;
      }
      store.set({ updates });
    } catch (e) {
      log.error('[Skills] check_skill_updates_cmd failed:', e);
    }
  };

  const onProgress = (payload: unknown) => {
    if (!isInstallProgress(payload)) return;
    store.set((s) => ({ tasks: withKey(s.tasks, payload.task_id, payload) }));
    if (!payload.done) return;
    void (async () => {
      await loadList();
      await checkUpdates();
    })();
    const timer = setTimeout(() => {
      timers.delete(timer);
      store.set((s) => ({ tasks: withKey(s.tasks, payload.task_id, undefined) }));
    }, timing.taskDropMs);
    timers.add(timer);
  };

  return {
    store,
    /** The page's start; the returned function ends what it began. */
    async start(): Promise<() => void> {
      let unlisten: UnlistenFn | null = null;
      await loadList();
      void checkUpdates();
      try {
        unlisten = await host.listen('skill:install-progress', ({ payload }) => onProgress(payload));
      } catch (e) {
        log.error('[Skills] listen skill:install-progress failed:', e);
      }
      try {
        await host.emit('skill:window-ready', {});
      } catch (e) {
        log.error('[Skills] emit skill:window-ready failed:', e);
      }
      return () => {
        unlisten?.();
        for (const timer of timers) clearTimeout(timer);
        timers.clear();
      };
    },
    loadList,
    async update(name: string) {
      const hash = store.get().updates[name];
      if (hash === undefined || store.get().updating[name]) return;
      store.set((s) => ({ updating: withKey(s.updating, name, true) }));
      try {
        await host.invoke('install_skill_cmd', { hash, openWindow: false });
      } catch (e) {
        notify.error(t('skills.updateFailedNamed', { error: errorText(e) }));
      }
      store.set((s) => ({ updating: withKey(s.updating, name, undefined) }));
    },
    async uninstall(name: string) {
      if (store.get().uninstalling[name]) return;
      store.set((s) => ({ uninstalling: withKey(s.uninstalling, name, true) }));
      try {
        await host.invoke('uninstall_skill_cmd', { name });
        notify.success(t('skills.uninstallSuccessNamed', { name }));
        await loadList();
        store.set((s) => ({ updates: withKey(s.updates, name, undefined) }));
      } catch (e) {
        notify.error(t('skills.uninstallFailedNamed', { error: errorText(e) }));
      }
      store.set((s) => ({ uninstalling: withKey(s.uninstalling, name, undefined) }));
    },
  };
}

export type SkillsModel = ReturnType<typeof createSkillsModel>;
