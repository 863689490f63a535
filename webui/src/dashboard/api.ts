// The dashboard's methods, typed: each one admin method of the core, called
// through the dashboard program's `dashboard_call` command. Byte strings
// travel as {__buf: hex} both ways (the program's JSON form); this module
// turns them into Uint8Array and back, so screens never see the wire form.
// A failure rejects with the core's error text.
import { Channel, invoke } from '../platform/shell';
import { encode } from '../rpc/cbor';

export type Bytes = Uint8Array;

interface Buf {
  __buf: string;
}

const isBuf = (v: unknown): v is Buf =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.keys(v).length === 1 && typeof (v as Buf).__buf === 'string';

export const toHex = (b: Bytes): string => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

export function fromHex(hex: string): Bytes {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function toWire(v: unknown): unknown {
  if (v instanceof Uint8Array) return { __buf: toHex(v) };
  if (Array.isArray(v)) return v.map(toWire);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, toWire(x)]));
  return v;
}

function fromWire(v: unknown): unknown {
  if (isBuf(v)) return fromHex(v.__buf);
  if (Array.isArray(v)) return v.map(fromWire);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fromWire(x)]));
  return v;
}

async function call<T>(method: string, ...args: unknown[]): Promise<T> {
  try {
    return fromWire(await invoke('dashboard_call', { method, args: toWire(args) })) as T;
  } catch (e) {
    throw new Error(e instanceof Error ? e.message : String(e));
  }
}

export interface Host {
  hid: Bytes;
  port: number;
  name?: string;
}

export interface Signer {
  signerId: Bytes;
  name?: string;
  fingerprint: string;
}

export interface Identity {
  uid: Bytes;
  name: string;
  privkey: boolean;
  contacts?: Bytes[];
  signers?: Signer[];
  joinMode?: boolean;
  joinCode?: string;
  joinExpires?: number;
}

export interface Contact {
  uid: Bytes;
  name: string;
}

export interface ContactRequest {
  luid: Bytes;
  ruid: Bytes;
  name: string;
  kind: 'join' | 'contact';
  status: 'declined' | 'pending';
  created: number;
  fingerprint?: string;
  device?: string;
}

export interface JoinWindow {
  code: string;
  expires: number;
  ttl: number;
}

export interface AppEntry {
  ssid: Bytes;
  name: string;
  admin: boolean;
  denied: boolean;
  online: boolean;
  protocol?: string;
  identities: Bytes[];
}

export interface PendingApp {
  appId: Bytes;
  name: string;
  protocols: string[];
  admin: boolean;
}

export interface ContactSettings {
  mode: 'none' | 'all' | 'allow' | 'deny';
  contacts: Bytes[];
}

export interface AdminRequest {
  id: number;
  appId: Bytes;
  requestType: string;
  appName: string;
  access?: Record<string, unknown>;
}

/** A person another core announced on the local network. */
export interface NearbyPeer {
  type: 'local' | 'contactReq';
  name?: string;
  ruid: Bytes;
  rhid: Bytes;
  pubkey?: Bytes;
  transports?: string[];
}

export const api = {
  hostGet: () => call<Host>('host.get'),
  hostSetName: (name: string) => call<{ success: boolean }>('host.setName', name),

  identityList: () => call<Identity[]>('identity.list'),
  identityCreate: (name: string) => call<{ uid: Bytes }>('identity.create', name),
  identityRename: (uid: Bytes, name: string) => call<{ success: boolean }>('identity.update', uid, { name }),
  /** The identity document as bytes to keep or send (the core answers it as a CBOR value). */
  identityExport: async (uid: Bytes) => encode(await call<Record<string, unknown>>('identity.export', uid)),

  contactList: (uid: Bytes) => call<Contact[]>('identity.contact.list', uid),
  contactImport: (document: Bytes) => call<Contact>('identity.contact.import', document),
  contactAdd: (luid: Bytes, ruid: Bytes) => call<boolean>('identity.contact.add', luid, ruid),
  /** A contact request (or, with join meta, a join request) to the owner of `document`. */
  requestSend: (luid: Bytes, document: Bytes, meta?: Bytes) =>
    call<boolean>('identity.contact.request.send', luid, encode({ data: document }), ...(meta ? [meta] : [])),
  requestList: () => call<ContactRequest[]>('identity.contact.request.list'),
  requestAccept: (luid: Bytes, ruid: Bytes) => call<boolean>('identity.contact.request.accept', luid, ruid),
  requestDecline: (luid: Bytes, ruid: Bytes) => call<boolean>('identity.contact.request.decline', luid, ruid),
  joinEnable: (uid: Bytes) => call<JoinWindow>('identity.join.enable', uid),
  joinDisable: (uid: Bytes) => call<unknown>('identity.join.disable', uid),

  appPending: () => call<PendingApp[]>('app.pending'),
  appApprove: (id: Bytes) => call<boolean>('app.approve', id),
  appDeny: (id: Bytes) => call<boolean>('app.deny', id),
  appList: () => call<AppEntry[]>('app.list'),
  appGrant: (ssid: Bytes, uid: Bytes) => call<boolean>('app.grantIdentity', ssid, uid),
  appRevoke: (ssid: Bytes, uid: Bytes) => call<boolean>('app.revokeIdentity', ssid, uid),
  appSetContacts: (ssid: Bytes, uid: Bytes, settings: ContactSettings) =>
    call<boolean>('app.setContacts', ssid, uid, settings),
  appGetContacts: (ssid: Bytes, uid: Bytes) => call<ContactSettings>('app.getContacts', ssid, uid),
  appRemove: (ssid: Bytes) => call<boolean>('app.remove', ssid),

  adminRequests: () => call<AdminRequest[]>('admin.requests'),
  adminRespond: (id: number, success: boolean, message?: string) =>
    call<boolean>('admin.response', id, success, ...(message ? [message] : [])),

  nearbyList: () => call<NearbyPeer[]>('nearby.list'),
  nearbyContactRequest: (luid: Bytes, ruid: Bytes, rhid: Bytes, meta: Bytes) =>
    call<boolean>('nearby.contactRequest', luid, ruid, rhid, meta),
};

/** The core's signals, each as [name, data]; returns the unsubscribe. */
export function onSignal(handler: (name: string, data: unknown) => void): Promise<() => void> {
  let live = true;
  const channel = new Channel((message) => {
    if (!live) return;
    const text = new TextDecoder().decode(message instanceof ArrayBuffer ? new Uint8Array(message) : (message as Uint8Array));
    try {
      const [name, data] = fromWire(JSON.parse(text)) as [string, unknown];
      handler(name, data);
    } catch {
      // not a signal of the form above: nothing to show
    }
  });
  return invoke('dashboard_events', { channel }).then(() => () => {
    live = false;
  });
}
