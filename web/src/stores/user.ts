// The signed-in user as the pages see it; the record itself lives in the desktop host.

import { host as defaultHost, type HostApi } from '../host';

export interface UserRecord {
  user_id: string;
  username?: string | null;
  email?: string | null;
  token?: string | null;
  nats_secret?: string | null;
}

/** The session the framed platform application hands over. */
export interface SessionPayload {
  userId: unknown;
  username?: string | null;
  token?: string | null;
  natsSecret?: string | null;
}

export interface UserStore {
  getUser(): Promise<UserRecord | null>;
  setUser(user: UserRecord): Promise<boolean>;
  syncUserSession(payload: SessionPayload): Promise<boolean>;
  clearUser(): Promise<boolean>;
  isLoggedIn(): Promise<boolean>;
}

export function createUserStore(host: HostApi, log: Pick<Console, 'error'> = console): UserStore {
  const getUser = async () => {
    try {
      return await host.invoke<UserRecord | null>('get_current_user');
    } catch (e) {
      log.error('[user] get_current_user failed:', e);
      return null;
    }
  };
  const setUser = async (user: UserRecord) => {
    try {
      const args: Record<string, unknown> = {
        userId: user.user_id,
        username: user.username,
        token: user.token,
        email: user.email,
        natsSecret: user.nats_secret,
      };
      // Members the record does not have are not sent at all: the session hand-off has no email.
      for (const key of Object.keys(args)) if (args[key] === undefined) delete args[key];
      await host.invoke('set_current_user', args);
      return true;
    } catch (e) {
      log.error('[user] set_current_user failed:', e);
      return false;
    }
  };
  return {
    getUser,
    setUser,
    syncUserSession: (payload) =>
      setUser({
        user_id: String(payload.userId),
        username: payload.username,
        token: payload.token,
        nats_secret: payload.natsSecret,
      }),
    async clearUser() {
      try {
        await host.invoke('clear_current_user');
        return true;
      } catch (e) {
        log.error('[user] clear_current_user failed:', e);
        return false;
      }
    },
    async isLoggedIn() {
      const user = await getUser();
      return !!user && typeof user.user_id === 'string' && user.user_id !== '';
    },
  };
}

export const userStore: UserStore = createUserStore(defaultHost);
