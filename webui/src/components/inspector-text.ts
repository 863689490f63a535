// The document inspector's derived texts: a document's display name, the
// access label of its share policy, the state of its signatures, the one-line
// summary of an edit, and the walk up the parents whose audience a document
// inherits. Fixed English, as every developer view.
import { Identifier, toHex } from '../rpc/identifier';

const NAME_FIELDS = ['name', 'title', 'alias', 'text', 'comment'] as const;

/** The first non-blank of name, title, alias, text, comment, cut to 60; else the hash's first 16 hex characters. */
export function displayName(doc: unknown, hashHex: string): string {
  if (typeof doc === 'object' && doc !== null) {
    for (const field of NAME_FIELDS) {
      const v = (doc as Record<string, unknown>)[field];
      if (typeof v === 'string' && v.trim() !== '') return v.slice(0, 60);
    }
  }
  return hashHex.slice(0, 16);
}

type Share = Record<string, unknown> | null | undefined;

const keyCount = (v: unknown): number => (typeof v === 'object' && v !== null ? Object.keys(v).length : 0);
const plural = (n: number, word: string) => `${n} ${word}${n > 1 ? 's' : ''}`;

export type AccessIcon = 'public' | 'group' | 'self' | 'owner';

/** The Access tab's label and icon. */
export function accessLabel(share: Share): { text: string; icon: AccessIcon } {
  const parts: string[] = [];
  if (share?.ref === 'parent') parts.push('as parent');
  if (share?.public !== undefined && share?.public !== null) parts.push('public');
  const users = keyCount(share?.users);
  if (users > 0) parts.push(plural(users, 'user'));
  const tokens = keyCount(share?.tokens);
  if (tokens > 0) parts.push(plural(tokens, 'token'));
  if (share?.public !== undefined && share?.public !== null) return { text: 'Public', icon: 'public' };
  if (parts.length > 0) return { text: `Owner + ${parts.join(', ')}`, icon: 'group' };
  if (share?.self === true) return { text: 'Own devices', icon: 'self' };
  return { text: 'Owner only', icon: 'owner' };
}

export type SignatureState = 'Unsigned' | 'Invalid' | 'Signed' | 'Signed?';

/** The Signatures tab's label from the number of signatures and the verdicts, when any came. */
export function signatureState(count: number, verdicts: readonly boolean[] | null): SignatureState {
  if (count === 0) return 'Unsigned';
  if (verdicts?.some((v) => !v)) return 'Invalid';
  if (verdicts && verdicts.length > 0) return 'Signed';
  return 'Signed?';
}

/** The verdicts of a verify answer: one per entry of a `signatures` list, else none. */
export function verdictsOf(answer: unknown): boolean[] | null {
  const list = typeof answer === 'object' && answer !== null ? (answer as { signatures?: unknown }).signatures : undefined;
  if (!Array.isArray(list)) return null;
  return list.map((s) => typeof s === 'object' && s !== null && (s as { valid?: unknown }).valid === true);
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array) && !(v instanceof Identifier);

/** "set name, description", "set a · unset b"; "edit" when the update says nothing. */
export function editSummary(update: unknown): string {
  if (!isRecord(update)) return 'edit';
  const ops = Object.entries(update).map(([op, value]) =>
    `${op.replace(/^\$/, '')} ${isRecord(value) ? Object.keys(value).join(', ') : ''}`.trim(),
  );
  const text = ops.join(' · ');
  return text === '' ? 'edit' : text;
}

/** A signature's claim as text: bytes decoded as UTF-8, bad sequences as replacement characters. */
export function claimText(claim: unknown): string | null {
  if (typeof claim === 'string') return claim;
  if (claim instanceof Uint8Array) return new TextDecoder('utf-8', { fatal: false }).decode(claim);
  if (claim instanceof Identifier) return new TextDecoder('utf-8', { fatal: false }).decode(claim.bytes);
  return null;
}

export interface ChainEntry {
  hash: string;
  type: string;
  doc: Record<string, unknown>;
}

export type FetchStored = (hash: Identifier) => Promise<Record<string, unknown> | null>;

const hashHex = (v: unknown): string | null =>
  v instanceof Identifier || v instanceof Uint8Array ? toHex(v) : typeof v === 'string' && /^[0-9a-fA-F]{64}$/.test(v) ? v.toLowerCase() : null;

/**
 * The parents whose audience the document takes, nearest first: while the
 * share says {ref: "parent"} and there is a parent not yet seen. A failed or
 * empty fetch (`fetch` answers null or throws) ends the chain; `gone` says
 * the caller no longer wants the result.
 */
export async function parentChain(
  start: { hash: string; doc: Record<string, unknown> | null | undefined },
  fetch: FetchStored,
  gone: () => boolean = () => false,
): Promise<ChainEntry[]> {
  const chain: ChainEntry[] = [];
  const seen = new Set([start.hash.toLowerCase()]);
  let doc = start.doc;
  while (doc && isRecord(doc.share) && doc.share.ref === 'parent') {
    const parent = hashHex(doc.parent);
    if (parent === null || seen.has(parent)) break;
    seen.add(parent);
    let next: Record<string, unknown> | null;
    try {
      next = await fetch(Identifier.fromHex(parent));
    } catch {
      next = null;
    }
    if (gone() || !next) break;
    chain.push({ hash: parent, type: typeof next._type === 'string' ? next._type : '?', doc: next });
    doc = next;
  }
  return chain;
}
