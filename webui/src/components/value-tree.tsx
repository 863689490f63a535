// Three small display components shared by the developer views and the toast
// details: `JsonTree`, a collapsible view of any value the backend sent;
// `HashChip`, a byte string shown short and copied by a click (and, for a
// document hash with an open callback, openable); `PersonLabel`, a user's
// name found locally or asked from the backend, else the uid's chip. Their
// texts are fixed English, not catalogue messages.
import { useEffect, useState, type ReactNode } from 'react';
import { MdCheck, MdContentCopy, MdOpenInNew } from 'react-icons/md';
import { Identifier, toHex } from '../rpc/identifier';
import { getIdentity } from '../features/identities/api';
import { getProfile } from '../features/profiles/api';
import { useMainStore, type MainStore } from '../store/main-store';
import './value-tree.css';

/** The open callback: receives a 64-character hex text. */
export type OpenHash = (hex: string) => void;

/** Texts longer than 16 characters: the first 8, "…" and the last 6. */
export function shortHash(text: string): string {
  return text.length > 16 ? `${text.slice(0, 8)}…${text.slice(-6)}` : text;
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

/** How long the check mark replaces the copy icon after a click. */
export const COPIED_MS = 1500;

export function HashChip({ hex, onOpen }: { hex: string; onOpen?: OpenHash }) {
  const [copied, setCopied] = useState(0);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(0), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    // A refused clipboard is not reported; the mark shows all the same.
    try {
      void navigator.clipboard?.writeText(hex).catch(() => {});
    } catch {
      // No clipboard at all.
    }
    setCopied((n) => n + 1);
  };
  return (
    <span className="hash-chip" data-testid="hash-chip">
      <button type="button" className="hash-chip-copy" title={`${hex}\nClick to copy`} onClick={copy} data-testid="hash-chip-copy">
        <code>{shortHash(hex)}</code>
        {copied ? <MdCheck aria-label="Copied" data-testid="hash-chip-copied" /> : <MdContentCopy aria-hidden="true" />}
      </button>
      {onOpen && hex.length === 64 && (
        <button type="button" className="hash-chip-open" title="Inspect this document" onClick={() => onOpen(hex)} data-testid="hash-chip-open">
          <MdOpenInNew aria-hidden="true" />
        </button>
      )}
    </span>
  );
}

const isBytes = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || v instanceof Uint8Array;
const isContainer = (v: unknown): v is Record<string, unknown> | unknown[] =>
  typeof v === 'object' && v !== null && !isBytes(v) && !(v instanceof Map) && (Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);

function Leaf({ value, onHash }: { value: unknown; onHash?: OpenHash }) {
  if (value === null || value === undefined) return <span className="jt-null">null</span>;
  if (typeof value === 'boolean') return <span className="jt-bool">{value ? 'true' : 'false'}</span>;
  if (typeof value === 'number' || typeof value === 'bigint') return <span className="jt-number">{String(value)}</span>;
  if (isBytes(value)) {
    const hex = toHex(value);
    return <HashChip hex={hex} onOpen={hex.length === 64 ? onHash : undefined} />;
  }
  if (typeof value === 'string') {
    if (HEX64.test(value)) return <HashChip hex={value} onOpen={onHash} />;
    return <span className="jt-string">{JSON.stringify(value)}</span>;
  }
  return <span className="jt-other">{String(value)}</span>;
}

interface NodeProps {
  name: string | null;
  value: unknown;
  depth: number;
  maxDepth: number;
  collapsedKeys: readonly string[];
  onHash?: OpenHash;
}

function entriesOf(value: Record<string, unknown> | unknown[]): [string, unknown][] {
  return Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
}

function TreeNode({ name, value, depth, maxDepth, collapsedKeys, onHash }: NodeProps) {
  const container = isContainer(value);
  // Each row keeps the open state of its first drawing.
  const [open, setOpen] = useState(() => depth < maxDepth && (name === null || !collapsedKeys.includes(name)));
  const label = name === null ? null : <span className="jt-key">{name}: </span>;
  if (!container) {
    return (
      <div className="jt-row" data-testid="json-leaf">
        {label}
        <Leaf value={value} onHash={onHash} />
      </div>
    );
  }
  const list = Array.isArray(value);
  const entries = entriesOf(value);
  const [lb, rb] = list ? ['[', ']'] : ['{', '}'];
  if (entries.length === 0) {
    return (
      <div className="jt-row" data-testid="json-leaf">
        {label}
        <span className="jt-empty">{lb + rb}</span>
      </div>
    );
  }
  return (
    <div className="jt-node" data-testid="json-node" data-key={name ?? ''} data-open={open ? 'true' : 'false'}>
      <button type="button" className="jt-toggle" onClick={() => setOpen(!open)} data-testid="json-toggle" aria-expanded={open}>
        <span className="jt-caret">{open ? '▾' : '▸'}</span>
        {label}
        {!open && <span className="jt-summary">{`${lb}${entries.length}${rb}`}</span>}
      </button>
      {open && (
        <div className="jt-children">
          {entries.map(([k, v]) => (
            <TreeNode key={k} name={k} value={v} depth={depth + 1} maxDepth={maxDepth} collapsedKeys={collapsedKeys} onHash={onHash} />
          ))}
        </div>
      )}
    </div>
  );
}

export interface JsonTreeProps {
  data: unknown;
  maxDepth?: number;
  collapsedKeys?: readonly string[];
  onHash?: OpenHash;
}

/** A collapsible tree of a value; the top-level entries have depth 1. */
export function JsonTree({ data, maxDepth = 3, collapsedKeys = [], onHash }: JsonTreeProps) {
  let body: ReactNode;
  if (!isContainer(data)) body = <Leaf value={data} onHash={onHash} />;
  else {
    const entries = entriesOf(data);
    if (entries.length === 0) body = <span className="jt-empty">{Array.isArray(data) ? '[]' : '{}'}</span>;
    else
      body = entries.map(([k, v]) => (
        <TreeNode key={k} name={k} value={v} depth={1} maxDepth={maxDepth} collapsedKeys={collapsedKeys} onHash={onHash} />
      ));
  }
  return (
    <div className="json-tree" data-testid="json-tree">
      {body}
    </div>
  );
}

const nameOf = (v: unknown): string | null =>
  typeof v === 'object' && v !== null && typeof (v as { name?: unknown }).name === 'string' && (v as { name: string }).name !== ''
    ? (v as { name: string }).name
    : null;

/**
 * The user's name: the own identity's (with " (you)"), a contact's, or one
 * the backend's profile or identity answers give; else the uid's chip.
 */
export function PersonLabel({ uid, onOpen, store = useMainStore }: { uid: string; onOpen?: OpenHash; store?: MainStore }) {
  const identity = store((s) => s.identity);
  const contacts = store((s) => s.contacts);
  const rpc = store((s) => s.rpc);
  const own = identity && toHex(identity.uid) === uid ? nameOf(identity) : null;
  const contact = own === null ? contacts.find((c) => toHex(c.uid) === uid) : undefined;
  const local = own !== null ? `${own} (you)` : nameOf(contact);
  const [looked, setLooked] = useState<{ uid: string; name: string | null } | null>(null);

  useEffect(() => {
    if (local !== null || !rpc) return;
    let gone = false;
    void (async () => {
      const bytes = Identifier.fromHex(uid);
      let name: string | null = null;
      for (const lookup of [getProfile, getIdentity]) {
        try {
          const [err, data] = await lookup(rpc, bytes);
          if (!err) name = nameOf(data);
        } catch {
          // Lookups fail silently.
        }
        if (name !== null || gone) break;
      }
      if (!gone) setLooked({ uid, name });
    })();
    return () => {
      gone = true;
    };
  }, [uid, rpc, identity, contacts, local]);

  const name = local ?? (looked?.uid === uid ? looked.name : null);
  if (name === null) return <HashChip hex={uid} onOpen={onOpen} />;
  return (
    <span className="person-label" title={uid} data-testid="person-label">
      {name}
    </span>
  );
}
