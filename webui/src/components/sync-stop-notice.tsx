// Shared trees whose sync stopped because a change was signed by a key this
// device does not know yet: the list for the settings' Sync section, and the
// one-line notice other screens put beside such a tree. Only the current
// identity's stops count; the main store replaces the whole list on every
// "sync.stopped" signal, so everything here follows it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { MdCheckCircle, MdWarningAmber } from 'react-icons/md';
import { useT } from '../i18n';
import { getDocument } from '../features/documents/api';
import { getProfile } from '../features/profiles/api';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import './sync-stop-notice.css';

/** One stopped tree as the user sees it: ids in hex, names where known. */
export interface SyncStopEntry {
  root: string;
  uid: string;
  place: string | null;
  who: string | null;
}

type Id = Identifier | Uint8Array;

const isId = (v: unknown): v is Id => v instanceof Identifier || v instanceof Uint8Array;

// Records come from a successful answer (identifiers) or from a signal (raw
// bytes); a record without the ids it needs is no stop of ours.
function idHex(record: unknown, field: string): string | null {
  const v = typeof record === 'object' && record !== null ? (record as Record<string, unknown>)[field] : undefined;
  return isId(v) ? toHex(v) : null;
}

/** The current identity's stopped trees, one per (root, uid), sorted by root hex then uid hex. */
export function stoppedPairs(stops: readonly unknown[], ownUid: string | null): { root: string; uid: string }[] {
  if (!ownUid) return [];
  const pairs = new Map<string, { root: string; uid: string }>();
  for (const s of stops) {
    if (idHex(s, 'luid') !== ownUid) continue;
    const root = idHex(s, 'root');
    const uid = idHex(s, 'uid');
    if (!root || !uid) continue;
    pairs.set(root + uid, { root, uid });
  }
  return [...pairs.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, pair]) => pair);
}

interface Names {
  places: ReadonlyMap<string, string>;
  people: ReadonlyMap<string, string>;
}

const NO_NAMES: Names = { places: new Map(), people: new Map() };

/** The stopped trees of the current identity with the names of their places and people. */
export function useSyncStops(store: MainStore = useMainStore): SyncStopEntry[] {
  const stops = store((s) => s.syncStops);
  const identity = store((s) => s.identity);
  const rpc = store((s) => s.rpc);
  const lastUpdate = store((s) => s.document.lastUpdate);
  const ownUid = identity ? toHex(identity.uid) : null;
  const pairs = useMemo(() => stoppedPairs(stops, ownUid), [stops, ownUid]);
  const [names, setNames] = useState<Names>(NO_NAMES);
  const run = useRef(0);

  useEffect(() => {
    if (!rpc || pairs.length === 0) return;
    const mine = ++run.current;
    void (async () => {
      const places = new Map<string, string>();
      const people = new Map<string, string>();
      // One after the other, so a long list does not flood the backend.
      for (const { root, uid } of pairs) {
        const doc = await getDocument(rpc, Identifier.fromHex(root)).then(([err, d]) => (err ? null : d), () => null);
        if (typeof doc?.name === 'string') places.set(root, doc.name);
        const profile = await getProfile(rpc, Identifier.fromHex(uid)).then(([err, p]) => (err ? null : p), () => null);
        if (typeof profile?.alias === 'string') people.set(uid, profile.alias);
      }
      if (mine === run.current) setNames({ places, people });
    })();
  }, [pairs, rpc, lastUpdate]);

  return pairs.map(({ root, uid }) => ({ root, uid, place: names.places.get(root) ?? null, who: names.people.get(uid) ?? null }));
}

/** Whether the current identity's sync of the tree is stopped. */
export function useSyncStopped(root: Id | string | null | undefined, store: MainStore = useMainStore): boolean {
  const stops = store((s) => s.syncStops);
  const identity = store((s) => s.identity);
  if (!root || !identity) return false;
  const own = toHex(identity.uid);
  const want = toHex(root).toLowerCase();
  return stops.some((s) => idHex(s, 'luid') === own && idHex(s, 'root') === want);
}

const shortHex = (hex: string) => `${hex.slice(0, 8)}…`;

/** The stopped syncs, or the line that all is well. */
export function SyncProblems({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const entries = useSyncStops(store);
  if (entries.length === 0) {
    return (
      <p className="sync-problems-none" data-testid="sync-problems-none">
        <MdCheckCircle aria-hidden="true" />
        <span>{tr('syncStop.none')}</span>
      </p>
    );
  }
  return (
    <ul className="sync-problems" data-testid="sync-problems">
      {entries.map((e) => (
        <li key={e.root + e.uid} className="sync-problem" data-testid="sync-problem">
          <MdWarningAmber aria-hidden="true" />
          <span>{tr('syncStop.unknownSigner', { place: e.place ?? shortHex(e.root), who: e.who ?? shortHex(e.uid) })}</span>
        </li>
      ))}
    </ul>
  );
}

/** A warning beside a tree whose sync stopped; with `link`, a button to the settings' Sync section. */
export function SyncStopNotice({ root, link = false, store = useMainStore }: { root: Id | string | null | undefined; link?: boolean; store?: MainStore }) {
  const tr = useT();
  const stopped = useSyncStopped(root, store);
  if (!stopped) return null;
  const content = (
    <>
      <MdWarningAmber aria-hidden="true" />
      <span>{tr('syncStop.notice')}</span>
    </>
  );
  return link ? (
    <button type="button" className="sync-stop-notice link" data-testid="sync-stop-notice" onClick={() => useViewStore.getState().openSettings('sync')}>
      {content}
    </button>
  ) : (
    <span className="sync-stop-notice" data-testid="sync-stop-notice">
      {content}
    </span>
  );
}
