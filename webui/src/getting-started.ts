// The getting-started state: four first steps for the current identity (a
// profile, contacts, another device, a first discussion), which are still
// open, and whether the user dismissed the checklist. One state for the page
// load, shared by every screen that reads it; the dismissals survive restarts
// in local storage, one per identity.
//
// What the backend knows (discussion count, whether a profile exists) is
// learned by one refresher that follows the connection, the identity and the
// last document change; until an answer arrives, those two steps count as
// done, so a slow backend never shows a checklist that is not needed.
import { useSyncExternalStore } from 'react';
import { toHex } from './rpc/identifier';
import { listDiscussions } from './features/discussions/api';
import { getProfile } from './features/profiles/api';
import { STORAGE_KEYS, readStored, writeStored } from './platform/storage';
import type { IdentityRecord, MainState, MainStore } from './store/main-store';
import { isOwnIdentity } from './features/identities/api';

export interface GettingStartedView {
  needContacts: boolean;
  needHost: boolean;
  needDiscussion: boolean;
  needProfile: boolean;
  hasOpenSteps: boolean;
  dismissed: boolean;
  active: boolean;
}

function readDismissed(): Set<string> {
  try {
    const parsed: unknown = JSON.parse(readStored(STORAGE_KEYS.gettingStartedDismissed) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

/** The state shared by the page; a test makes its own. */
export class GettingStarted {
  readonly dismissedUids: Set<string> = readDismissed();
  readonly discussionCount = new Map<string, number>();
  readonly hasProfile = new Map<string, boolean>();
  #version = 0;
  #listeners = new Set<() => void>();
  #refresh = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  version = (): number => this.#version;

  #changed(): void {
    this.#version++;
    for (const l of [...this.#listeners]) l();
  }

  dismiss(uid: string): void {
    if (this.dismissedUids.has(uid)) return;
    this.dismissedUids.add(uid);
    this.#store();
  }

  reopen(uid: string): void {
    if (!this.dismissedUids.delete(uid)) return;
    this.#store();
  }

  #store(): void {
    writeStored(STORAGE_KEYS.gettingStartedDismissed, JSON.stringify([...this.dismissedUids]));
    this.#changed();
  }

  /** The steps for the identity, with the contact list of the main store. */
  view(identity: IdentityRecord | null, contacts: readonly IdentityRecord[]): GettingStartedView {
    const uid = identity ? toHex(identity.uid) : null;
    const present = uid !== null;
    const needContacts = present && !contacts.some((c) => !isOwnIdentity(c));
    const hosts = identity?.hosts;
    const needHost = present && (Array.isArray(hosts) ? hosts.length : 1) < 2;
    const needDiscussion = present && this.discussionCount.get(uid) === 0;
    const needProfile = present && this.hasProfile.get(uid) === false;
    const hasOpenSteps = needContacts || needHost || needDiscussion || needProfile;
    const dismissed = present && this.dismissedUids.has(uid);
    return { needContacts, needHost, needDiscussion, needProfile, hasOpenSteps, dismissed, active: present && hasOpenSteps && !dismissed };
  }

  /**
   * Asks for a first discussion and the profile together for the store's
   * identity; answers of a refresh that a newer one overtook are dropped.
   */
  async refresh(state: Pick<MainState, 'rpc' | 'identity'>): Promise<void> {
    const generation = ++this.#refresh;
    const { rpc, identity } = state;
    if (!rpc || !identity) return;
    const uid = toHex(identity.uid);
    const [[listErr, list], [profileErr, profile]] = await Promise.all([
      listDiscussions(rpc, identity.uid, { limit: 1 }),
      getProfile(rpc, identity.uid),
    ]).catch(() => [[{}, null], [{}, null]] as const);
    if (generation !== this.#refresh) return;
    let changed = false;
    if (!listErr) {
      const count = Array.isArray(list) ? list.length : 0;
      if (this.discussionCount.get(uid) !== count) {
        this.discussionCount.set(uid, count);
        changed = true;
      }
    }
    if (!profileErr) {
      const has = profile !== null && profile !== undefined;
      if (this.hasProfile.get(uid) !== has) {
        this.hasProfile.set(uid, has);
        changed = true;
      }
    }
    if (changed) this.#changed();
  }

  /** Refreshes now and whenever the connection, the uid or the last document change moves. */
  follow(store: MainStore): () => void {
    const key = (s: MainState) => [s.rpc, s.identity ? toHex(s.identity.uid) : null, s.document.lastUpdate] as const;
    let last = key(store.getState());
    void this.refresh(store.getState());
    return store.subscribe((s) => {
      const next = key(s);
      if (next.every((v, i) => v === last[i])) return;
      last = next;
      void this.refresh(s);
    });
  }
}

/** The page's getting-started state. */
export const gettingStarted = new GettingStarted();

/** The steps for the current identity; the caller renders again on every change. */
export function useGettingStarted(store: MainStore): GettingStartedView & { dismiss(): void; reopen(): void } {
  useSyncExternalStore(gettingStarted.subscribe, gettingStarted.version);
  const identity = store((s) => s.identity);
  const contacts = store((s) => s.contacts);
  const uid = identity ? toHex(identity.uid) : null;
  return {
    ...gettingStarted.view(identity, contacts),
    dismiss: () => uid && gettingStarted.dismiss(uid),
    reopen: () => uid && gettingStarted.reopen(uid),
  };
}
