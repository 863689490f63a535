// What the line under one's own message says about its files: whether a peer
// has fetched them or an always-on device holds them, and so whether closing
// the application would leave them on this device alone. Pure: the line
// feeds it the upload signals, the holders' answer and who is online.
import type { HolderRecord } from '../features/files/api';
import type { IdentityRecord } from '../features/identities/api';
import { Identifier, toHex } from '../rpc/identifier';
import type { PeerRecord, UploadProgress } from '../store/main-store';

/** A device as the remote triple of a peer record: user, host and app, each as hexadecimal text. */
export type Device = Pick<PeerRecord, 'ruid' | 'rhid' | 'rsid'>;

const idText = (v: unknown): string | null =>
  v instanceof Identifier || v instanceof Uint8Array || (typeof v === 'string' && v !== '') ? toHex(v) : null;

/**
 * A device from a stored always-on entry or a `files.heldBy` answer, both
 * written {uid, hid, sid}, or from a peer record {ruid, rhid, rsid}; null
 * when an id is missing.
 */
export function deviceOf(v: unknown): Device | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  const ruid = idText(r.ruid ?? r.uid);
  const rhid = idText(r.rhid ?? r.hid);
  const rsid = idText(r.rsid ?? r.sid);
  return ruid && rhid && rsid ? { ruid, rhid, rsid } : null;
}

export const sameDevice = (a: Device, b: Device): boolean => a.ruid === b.ruid && a.rhid === b.rhid && a.rsid === b.rsid;

const peerDevice = (p: PeerRecord): Device => ({ ruid: p.ruid, rhid: p.rhid, rsid: p.rsid });

/** One peer's fetching of the files, summed over them. */
export interface PeerProgress {
  device: Device;
  sent: number;
  total: number;
  /** How many of the files the peer has done. */
  done: number;
  finished: boolean;
  percent: number;
}

type Uploads = Readonly<Record<string, Readonly<Record<string, UploadProgress>>>>;

/**
 * Every peer that reported progress on one of the files, in the order met
 * going through the files in order and, per file, its peers as they first
 * reported. A file's size is the known one, else the peer's own total.
 */
export function peerProgress(hashes: readonly string[], uploads: Uploads, sizes: Readonly<Record<string, number>>): PeerProgress[] {
  const order: string[] = [];
  const byPeer = new Map<string, { device: Device; files: Map<string, UploadProgress> }>();
  for (const hash of hashes) {
    for (const [key, entry] of Object.entries(uploads[hash] ?? {})) {
      let peer = byPeer.get(key);
      if (!peer) {
        peer = { device: peerDevice(entry), files: new Map() };
        byPeer.set(key, peer);
        order.push(key);
      }
      peer.files.set(hash, entry);
    }
  }
  return order.map((key) => {
    const { device, files } = byPeer.get(key)!;
    let sent = 0;
    let total = 0;
    let done = 0;
    let whole = 0;
    let part = 0;
    for (const hash of hashes) {
      const entry = files.get(hash);
      if (entry) {
        sent += entry.sent;
        total += entry.total;
        if (entry.done) done += 1;
      }
      const size = sizes[hash] ?? entry?.total ?? 0;
      whole += size;
      part += entry?.done ? size : Math.min(entry?.sent ?? 0, size);
    }
    const percent = whole === 0 ? 0 : Math.round((part / whole) * 100);
    return { device, sent, total, done, finished: done === hashes.length, percent };
  });
}

export interface DeliveryInputs {
  hashes: readonly string[];
  /** The always-on devices, or empty. */
  anchors: readonly Device[];
  peers: readonly PeerProgress[];
  /** The last `files.heldBy` answer, or null before one. */
  holders: readonly HolderRecord[] | null;
  /** This app as a device of the user, when known. */
  self: Device | null;
  onlinePeers: Readonly<Record<string, PeerRecord>>;
}

export function isDelivered(input: DeliveryInputs): boolean {
  if (input.anchors.length === 0) return input.peers.some((p) => p.finished);
  const self = input.self;
  if (self && input.anchors.some((a) => sameDevice(a, self))) return true;
  return (input.holders ?? []).some((h) => Array.isArray(h.held) && input.hashes.every((hash) => h.held!.includes(hash)));
}

function anchorOnline(anchor: Device, input: DeliveryInputs): boolean {
  if (input.holders) {
    const entry = input.holders.find((h) => {
      const d = deviceOf(h);
      return d !== null && sameDevice(d, anchor);
    });
    return entry?.online === true;
  }
  return Object.values(input.onlinePeers).some((p) => sameDevice(peerDevice(p), anchor));
}

export type DeliveryState =
  | { kind: 'safe' }
  | { kind: 'anchorsOffline' }
  | { kind: 'sendingTo'; device: Device; percent: number }
  | { kind: 'waitingFor'; device: Device }
  | { kind: 'fetched'; devices: Device[] }
  | { kind: 'sending'; percent: number }
  | { kind: 'waiting' };

const fetching = (p: PeerProgress) => !p.finished;

export function deliveryState(input: DeliveryInputs): DeliveryState {
  const delivered = isDelivered(input);
  if (input.anchors.length > 0) {
    if (delivered) return { kind: 'safe' };
    const anchor = input.anchors.find((a) => anchorOnline(a, input));
    if (!anchor) return { kind: 'anchorsOffline' };
    const peer = input.peers.find((p) => fetching(p) && sameDevice(p.device, anchor) && p.percent < 100);
    return peer ? { kind: 'sendingTo', device: anchor, percent: peer.percent } : { kind: 'waitingFor', device: anchor };
  }
  if (delivered) return { kind: 'fetched', devices: input.peers.filter((p) => p.finished).map((p) => p.device) };
  const first = input.peers.find(fetching);
  return first ? { kind: 'sending', percent: first.percent } : { kind: 'waiting' };
}

const hostId = (host: unknown): string | null => {
  if (typeof host !== 'object' || host === null) return null;
  const h = host as Record<string, unknown>;
  return idText(h.hostId ?? h.host_id);
};

/** The name of a device: its host's name in the user's contact, else the contact's name, else null. */
export function deviceName(device: Device, contactMap: Readonly<Record<string, IdentityRecord>>): string | null {
  const contact = contactMap[device.ruid];
  if (!contact) return null;
  const host = (Array.isArray(contact.hosts) ? contact.hosts : []).find((h) => hostId(h) === device.rhid) as { name?: unknown } | undefined;
  if (host && typeof host.name === 'string' && host.name) return host.name;
  return typeof contact.name === 'string' && contact.name ? contact.name : null;
}
