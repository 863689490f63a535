// Identity documents as the user moves them between machines: the bytes the
// core exports, as a file or as text to copy (base64). What is read back is
// checked here only for what the page can tell alone (size, text form, CBOR
// shape); the core checks the rest when it imports the document.
import { decode, encode } from '../rpc/cbor';
import type { Bytes } from './api';

/** The largest document the core imports. */
export const MAX_DOCUMENT_BYTES = 16384;

export const toBase64 = (b: Bytes): string => btoa(Array.from(b, (x) => String.fromCharCode(x)).join(''));

/** The document in a pasted text, or null when the text is not one. */
export function documentFromText(text: string): Bytes | null {
  const compact = text.replace(/\s+/g, '');
  if (compact === '' || !/^[A-Za-z0-9+/]+={0,2}$/.test(compact)) return null;
  let raw: string;
  try {
    raw = atob(compact);
  } catch {
    return null;
  }
  if (raw.length > MAX_DOCUMENT_BYTES) return null;
  const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
  return identityOf(bytes) ? bytes : null;
}

export interface DocumentIdentity {
  uid: Bytes;
  name: string;
  pubkey?: Bytes;
  transports: string[];
}

/** The uid, name, first signer key and first host's transports of a document, or null. */
export function identityOf(document: Bytes): DocumentIdentity | null {
  let value: unknown;
  try {
    value = decode(document);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (!(v.uid instanceof Uint8Array) || v.uid.length !== 32 || typeof v.name !== 'string') return null;
  const signers = Array.isArray(v.signers) ? v.signers : [];
  const first = signers[0] as Record<string, unknown> | undefined;
  const hosts = Array.isArray(v.hosts) ? v.hosts : [];
  const host = hosts[0] as Record<string, unknown> | undefined;
  const transports = Array.isArray(host?.transports) ? host.transports.filter((t): t is string => typeof t === 'string') : [];
  return {
    uid: v.uid,
    name: v.name,
    pubkey: first?.pubkey instanceof Uint8Array ? first.pubkey : undefined,
    transports,
  };
}

/** A join code as the user types it: six digits, or null. */
export function joinCode(text: string): string | null {
  const t = text.trim();
  return /^[0-9]{6}$/.test(t) ? t : null;
}

/** The meta of a join request with `code`. */
export const joinMeta = (code: string): Bytes => encode({ type: 'join-identity', code });

/** The meta of a nearby contact request: who we are, so the other side can record us. */
export function nearbyMeta(me: { name: string; uid: Bytes; pubkey: Bytes; hid?: Bytes; sid?: Bytes; transports: string[] }): Bytes {
  const data: Record<string, unknown> = { name: me.name, uid: me.uid, pubkey: me.pubkey };
  if (me.hid) data.hid = me.hid;
  if (me.sid) data.sid = me.sid;
  data.transports = me.transports;
  return encode({ data: encode(data) });
}
