// The main store: the page's one shared record of the connection and of who
// the user is. It owns the RpcService, runs the start-up sequence, holds the
// identity and contacts, the core link's state, the online peers, transfer
// progress and stopped syncs, and turns every backend signal into a change of
// this record or an event for the screens that listen.
//
// Screens select fields (and render again when those change) and re-query
// their own data whenever `document.lastUpdate` moves. Every operation applies
// its result in one immutable change; several may be in flight at once, and
// each writes only its own fields, so their answers may arrive in any order.
// Nothing here throws to its caller or shows a toast: failures keep the
// fields as they were and, where it helps, go to the console.
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { RpcService, type RpcError, type RpcResult } from '../rpc/service';
import { Identifier, toHex } from '../rpc/identifier';
import { attachLanguageService } from '../features/settings/language';
import { getCoreStatus, subscribeSignals } from '../features/core/api';
import { listIdentities, type IdentityRecord } from '../features/identities/api';
import { getHost, getSelfPeer, listOnlinePeers } from '../features/peers/api';
import { listStoppedSyncs } from '../features/sync/api';
import { addTransfers, cancelTransfer, listTransfers, retryTransfer, type DownloadRecord } from '../features/transfers/api';
import { requestFromAdmin, requestIdentityFromAdmin } from '../features/admin/api';
import { onShellClosed } from '../platform/shell';
import { pageMediaUrls, type MediaUrls } from '../media/media-url';
import { useViewStore } from './view-store';

export type CoreLogin = 'normal' | 'pending' | 'denied' | 'coreKeyChanged';

export type { IdentityRecord } from '../features/identities/api';
export type { DownloadRecord } from '../features/transfers/api';

/** A peer connection of the app, every id as hexadecimal text. */
export interface PeerRecord {
  luid: string;
  ruid: string;
  rhid: string;
  rsid: string;
}

export interface UploadProgress extends PeerRecord {
  sent: number;
  total: number;
  done: boolean;
}

export interface MainState {
  ready: boolean;
  connecting: boolean;
  rpc: RpcService | null;
  coreConnected: boolean;
  coreLogin: CoreLogin;
  coreLoginReason: string | null;
  identityLoaded: boolean;
  /** The program behind the page has stopped; nothing is sent any more. */
  quorinStopped: boolean;

  identity: IdentityRecord | null;
  contacts: IdentityRecord[];
  contactMap: Readonly<Record<string, IdentityRecord>>;

  onlinePeers: Readonly<Record<string, PeerRecord>>;
  onlineStatus: Readonly<Record<string, true>>;
  peerHosts: ReadonlySet<string>;
  localHid: string | null;
  selfPeer: { rhid: string; rsid: string } | null;

  document: { lastUpdate: number; change(): void };
  syncStops: unknown[];
  openDiscussion: Identifier | null;
  transfer: {
    upload: { active: Readonly<Record<string, Readonly<Record<string, UploadProgress>>>>; event(record: unknown): void };
    download: { active: Readonly<Record<string, DownloadRecord>>; event(record: unknown): void };
    list(): Promise<void>;
    add(hashes: readonly (Identifier | Uint8Array | string)[], priority?: number): Promise<boolean>;
    /** Queues a failed download again; on success the list is asked again. Gives the failure, or null. */
    retry(hash: string): Promise<RpcError | null>;
    /** Drops a download; on success the list is asked again. Gives the failure, or null. */
    cancel(hash: string): Promise<RpcError | null>;
  };
  /** The media addresses: `imgSrc`, `videoSrc`, `transformImageUri`. */
  backend: MediaUrls;

  connect(): Promise<void>;
  updateCoreStatus(): Promise<boolean>;
  updateIdentity(): Promise<void>;
  updateOnlinePeers(): Promise<void>;
  updateSyncStops(): Promise<void>;
  requestIdentity(): Promise<void>;
  requestHelp(kind: string, uid?: Identifier | Uint8Array): Promise<boolean>;
  /** The shell said the program is gone: drops the service for good. */
  programStopped(): void;
}

/** Events for screens that listen only while open: "progress" and "files-done". */
export const backupEvents = new EventTarget();
/** The gate's "ask" events. */
export const gateEvents = new EventTarget();

interface Diagnostics {
  rpc?: RpcService;
  signalSubscriptionStatus?: string;
  receivedSignals?: { timestamp: number; message: string }[];
}

const diagnostics = globalThis as unknown as Diagnostics;
/** How many of the latest signals the diagnostics keep. */
export const RECEIVED_SIGNALS_KEPT = 1000;

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array) && !(v instanceof Identifier);

const idText = (v: unknown): string | null =>
  v instanceof Identifier || v instanceof Uint8Array || (typeof v === 'string' && v !== '') ? toHex(v) : null;

/** The four ids of a peer as hexadecimal text, or null when one is missing. */
export function peerOf(v: unknown): PeerRecord | null {
  if (!isRecord(v)) return null;
  const luid = idText(v.luid);
  const ruid = idText(v.ruid);
  const rhid = idText(v.rhid);
  const rsid = idText(v.rsid);
  if (!luid || !ruid || !rhid || !rsid) return null;
  return { luid, ruid, rhid, rsid };
}

export const peerKey = (p: PeerRecord): string => `${p.luid}>${p.ruid}@${p.rhid}/${p.rsid}`;

/** `onlineStatus` and `peerHosts` from the online peers; the user's own uid is never marked. */
export function derivePeers(
  onlinePeers: Readonly<Record<string, PeerRecord>>,
  ownUid: string | null,
): { onlineStatus: Record<string, true>; peerHosts: Set<string> } {
  const onlineStatus: Record<string, true> = {};
  const peerHosts = new Set<string>();
  for (const p of Object.values(onlinePeers)) {
    onlineStatus[p.ruid] = true;
    if (p.luid !== ownUid) onlineStatus[p.luid] = true;
    peerHosts.add(p.rhid);
  }
  return { onlineStatus, peerHosts };
}

const errText = (e: unknown): string => (isRecord(e) && typeof e.msg === 'string' ? e.msg : String(e));

export type MainStore = UseBoundStore<StoreApi<MainState>>;

type SetState = StoreApi<MainState>['setState'];
type GetState = StoreApi<MainState>['getState'];

const swallow = (p: Promise<unknown>) => {
  p.catch(() => {});
};

/**
 * The callback of the `signals` subscription: the first item ["ok"] makes
 * the store ready, every later one [name, argument...] changes the record or
 * goes to a screen's event channel. Unknown names are ignored.
 */
function makeSignalHandler(set: SetState, get: GetState): (err: unknown, data: unknown) => void {
  const withPeers = (onlinePeers: Record<string, PeerRecord>) => {
    const id = get().identity;
    return { onlinePeers, ...derivePeers(onlinePeers, id ? idText(id.uid) : null) };
  };
  return (err: unknown, data: unknown): void => {
    if (err) {
      diagnostics.signalSubscriptionStatus = `error: ${errText(err)}`;
      console.error('Signal subscription error:', err);
      return;
    }
    if (!Array.isArray(data)) return;
    const [name, arg] = data as [unknown, unknown];
    if (name === 'ok') {
      diagnostics.signalSubscriptionStatus = 'connected';
      set({ ready: true, connecting: false });
      return;
    }
    const received = diagnostics.receivedSignals;
    if (received) {
      received.push({
        timestamp: Date.now(),
        message: `Signal: ${String(name)}${data.length > 1 && arg !== undefined ? ' with data' : ' no data'}`,
      });
      // A page left open for days must not grow this without end.
      if (received.length > RECEIVED_SIGNALS_KEPT) received.splice(0, received.length - RECEIVED_SIGNALS_KEPT);
    }
    const s = get();
    switch (name) {
      case 'document.changed':
        s.document.change();
        break;
      case 'upload.progress':
        s.transfer.upload.event(arg);
        break;
      case 'download.start':
      case 'download.progress':
      case 'download.complete':
      case 'download.nopeer':
      case 'download.failed':
        s.transfer.download.event(arg);
        break;
      case 'identity':
        swallow(s.updateIdentity());
        break;
      case 'sync.stopped':
        if (Array.isArray(arg)) set({ syncStops: arg });
        break;
      case 'backup.progress':
        backupEvents.dispatchEvent(new CustomEvent('progress', { detail: arg }));
        break;
      case 'backup.restore.files':
        backupEvents.dispatchEvent(new CustomEvent('files-done', { detail: arg }));
        break;
      case 'gate.ask':
        if (arg !== undefined && arg !== null) gateEvents.dispatchEvent(new CustomEvent('ask', { detail: arg }));
        break;
      case 'notification.open':
        if (isRecord(arg) && (arg.hash instanceof Uint8Array || arg.hash instanceof Identifier)) {
          set({ openDiscussion: Identifier.from(arg.hash) });
          useViewStore.getState().setView('discussion');
        }
        break;
      case 'admin.response':
        if (isRecord(arg) && arg.success === true) globalThis.focus?.();
        break;
      case 'peer.online':
      case 'peer.offline': {
        const peer = peerOf(arg);
        if (!peer) break;
        const peers = { ...get().onlinePeers };
        if (name === 'peer.online') peers[peerKey(peer)] = peer;
        else delete peers[peerKey(peer)];
        set(withPeers(peers));
        break;
      }
      case 'core.login':
        swallow(s.updateCoreStatus());
        break;
      case 'core.connected':
        swallow(
          s.updateCoreStatus().then((connected) => {
            if (!connected) return;
            swallow(get().updateIdentity());
            swallow(get().updateOnlinePeers());
            swallow(get().transfer.list());
          }),
        );
        break;
      default:
        break;
    }
  };
}

/** The signal handler of a store, as its subscription runs it (benchmarks feed it directly). */
export function signalHandler(store: MainStore): (err: unknown, data: unknown) => void {
  return makeSignalHandler(store.setState, store.getState);
}

export function createMainStore(): MainStore {
  return create<MainState>((set, get) => {
    const ownUid = () => {
      const id = get().identity;
      return id ? idText(id.uid) : null;
    };

    const withPeers = (onlinePeers: Record<string, PeerRecord>) => ({ onlinePeers, ...derivePeers(onlinePeers, ownUid()) });

    // One page method on the current connection; never rejects.
    const call = async <T>(method: (rpc: RpcService) => Promise<RpcResult<T>>): Promise<[RpcError | null, T | null]> => {
      const rpc = get().rpc;
      if (!rpc) return [{ code: 0, msg: 'no connection' }, null];
      try {
        const [err, data] = await method(rpc);
        return err ? [err, null] : [null, data as T];
      } catch (e) {
        return [{ code: 0, msg: errText(e) }, null];
      }
    };

    const onSignal = makeSignalHandler(set, get);

    // A `transfer.list` answer is a picture taken some time after it was
    // asked for; a download signal that arrived meanwhile may be newer than
    // it. Signals are numbered as they arrive, and for each file the number
    // of its last one is kept until a list asked after it has answered. An
    // answer keeps the entries of the files signalled since it was asked,
    // and an answer older than one already applied is dropped whole.
    const downloads = { signals: 0, lastSignal: new Map<string, number>(), asked: 0, applied: 0 };

    return {
      ready: false,
      connecting: false,
      rpc: null,
      // No banner before the first answer.
      coreConnected: true,
      coreLogin: 'normal',
      coreLoginReason: null,
      identityLoaded: false,
      quorinStopped: false,
      identity: null,
      contacts: [],
      contactMap: {},
      onlinePeers: {},
      onlineStatus: {},
      peerHosts: new Set(),
      localHid: null,
      selfPeer: null,
      document: {
        lastUpdate: 0,
        change: () => set((s) => ({ document: { ...s.document, lastUpdate: Date.now() } })),
      },
      syncStops: [],
      openDiscussion: null,
      backend: pageMediaUrls(),
      transfer: {
        upload: {
          active: {},
          event(record) {
            const peer = peerOf(record);
            if (!peer || !isRecord(record) || typeof record.hash !== 'string') return;
            const hash = record.hash;
            const num = (v: unknown) => (typeof v === 'number' ? v : 0);
            const entry: UploadProgress = { ...peer, sent: num(record.sent), total: num(record.total), done: !!record.done };
            set((s) => {
              const active = s.transfer.upload.active;
              const upload = { ...s.transfer.upload, active: { ...active, [hash]: { ...active[hash], [peerKey(peer)]: entry } } };
              return { transfer: { ...s.transfer, upload } };
            });
          },
        },
        download: {
          active: {},
          event(record) {
            if (!isRecord(record)) return;
            const hash = toHex(record.hash as string);
            if (typeof hash !== 'string') return;
            downloads.lastSignal.set(hash, ++downloads.signals);
            set((s) => {
              const active = s.transfer.download.active;
              const download = { ...s.transfer.download, active: { ...active, [hash]: { ...active[hash], ...record } } };
              return { transfer: { ...s.transfer, download } };
            });
          },
        },
        async list() {
          const since = downloads.signals;
          const turn = ++downloads.asked;
          const [err, data] = await call(listTransfers);
          if (err || !isRecord(data) || turn < downloads.applied) return;
          downloads.applied = turn;
          set((s) => {
            const held = s.transfer.download.active;
            const active: Record<string, DownloadRecord> = { ...(data as Record<string, DownloadRecord>) };
            for (const [hash, at] of downloads.lastSignal) if (at > since && held[hash] !== undefined) active[hash] = held[hash];
            return { transfer: { ...s.transfer, download: { ...s.transfer.download, active } } };
          });
          // Any answer still to be applied was asked after these signals.
          for (const [hash, at] of downloads.lastSignal) if (at <= since) downloads.lastSignal.delete(hash);
        },
        async add(hashes, priority = 0) {
          const [err] = await call((rpc) => addTransfers(rpc, hashes, priority));
          if (err) {
            console.error('Failed to add transfers:', err);
            return false;
          }
          return true;
        },
        async retry(hash) {
          const [err] = await call((rpc) => retryTransfer(rpc, hash));
          if (!err) await get().transfer.list();
          return err;
        },
        async cancel(hash) {
          const [err] = await call((rpc) => cancelTransfer(rpc, hash));
          if (!err) await get().transfer.list();
          return err;
        },
      },

      async connect() {
        if (get().connecting || get().ready || get().quorinStopped) return;
        set({ connecting: true });
        get().rpc?.destroy();
        try {
          const rpc = new RpcService();
          diagnostics.rpc = rpc;
          await rpc.connect();
          set({ rpc });
          // The language goes first on every connection.
          attachLanguageService(rpc);
          diagnostics.receivedSignals = [];
          diagnostics.signalSubscriptionStatus = 'connecting';
          subscribeSignals(rpc, onSignal);
          const s = get();
          swallow(s.updateCoreStatus());
          swallow(s.updateIdentity());
          swallow(s.updateOnlinePeers());
          swallow(s.updateSyncStops());
          swallow(s.transfer.list());
        } catch (e) {
          console.error('Failed to connect:', e);
          set({ ready: false, connecting: false });
        }
      },

      async updateCoreStatus() {
        const [err, data] = await call(getCoreStatus);
        if (err || !isRecord(data)) {
          set({ coreConnected: false, coreLogin: 'normal', coreLoginReason: null });
          return false;
        }
        const login = typeof data.login === 'string' && data.login !== '' ? (data.login as CoreLogin) : 'normal';
        const reason = typeof data.reason === 'string' ? data.reason : null;
        const coreConnected = !!data.connected;
        set({ coreConnected, coreLogin: login, coreLoginReason: reason });
        return coreConnected;
      },

      async updateIdentity() {
        const [err, data] = await call(listIdentities);
        if (err || !Array.isArray(data)) return;
        const contactMap: Record<string, IdentityRecord> = {};
        for (const entry of data) {
          const uid = isRecord(entry) ? idText(entry.uid) : null;
          if (uid) contactMap[uid] = entry;
        }
        const identity = data[0] ?? null;
        // Whether a peer's luid counts as another own identity depends on the identity.
        const own = identity ? idText(identity.uid) : null;
        set((s) => ({ identityLoaded: true, identity, contacts: data, contactMap, ...derivePeers(s.onlinePeers, own) }));
      },

      async updateOnlinePeers() {
        const [hostErr, host] = await call(getHost);
        const [peersErr, peers] = await call(listOnlinePeers);
        const [selfErr, self] = await call(getSelfPeer);
        const onlinePeers: Record<string, PeerRecord> = {};
        if (!peersErr && Array.isArray(peers)) {
          for (const entry of peers) {
            const peer = peerOf(entry);
            if (peer) onlinePeers[peerKey(peer)] = peer;
          }
        }
        const change: Partial<MainState> = withPeers(onlinePeers);
        const hid = !hostErr && isRecord(host) ? idText(host.hid) : null;
        if (hid) change.localHid = hid;
        const rhid = !selfErr && isRecord(self) ? idText(self.hid) : null;
        const rsid = !selfErr && isRecord(self) ? idText(self.sid) : null;
        if (rhid && rsid) change.selfPeer = { rhid, rsid };
        set(change);
      },

      async updateSyncStops() {
        const [err, data] = await call(listStoppedSyncs);
        if (!err && Array.isArray(data)) set({ syncStops: data });
      },

      async requestIdentity() {
        const [err] = await call(requestIdentityFromAdmin);
        if (err) console.error('Failed to request identity:', err);
      },

      programStopped() {
        if (get().quorinStopped) return;
        get().rpc?.destroy();
        set({ quorinStopped: true, rpc: null, connecting: false });
      },

      async requestHelp(kind, uid) {
        const who = uid ?? get().identity?.uid;
        if (!who) return false;
        const [err] = await call((rpc) => requestFromAdmin(rpc, kind, who));
        if (err) {
          console.error(`Failed to send ${kind} request:`, err);
          return false;
        }
        return true;
      },
    };
  });
}

/**
 * Asks the platform's dashboard for an identity while the store is ready, the
 * list has been read and holds none: once now if that holds, and again
 * whenever one of the three fields changes and it still holds. Returns the
 * unsubscribe.
 */
export function watchIdentityRequest(store: MainStore): () => void {
  const needed = (s: MainState) => s.ready && s.identityLoaded && s.identity === null;
  if (needed(store.getState())) void store.getState().requestIdentity();
  return store.subscribe((s, prev) => {
    if (s.ready === prev.ready && s.identityLoaded === prev.identityLoaded && s.identity === prev.identity) return;
    if (needed(s)) void s.requestIdentity();
  });
}

/** Marks the store when the shell says the program is gone; returns the unsubscribe. */
export function watchProgram(store: MainStore): () => void {
  return onShellClosed(() => store.getState().programStopped());
}

/** The page's one main store. */
export const useMainStore: MainStore = createMainStore();
