// Lookups that many screens share: the workspaces their documents belong to
// (whose child rules govern those documents) and who wrote something.
import { useCallback, useMemo, useRef, useState } from 'react';
import { getWorkspace, type WorkspaceRecord } from './features/workspaces/api';
import { binEquals, Identifier, toHex } from './rpc/identifier';
import { mergeChildRules, type Doc, type WriteRules } from './schema/write-rules';
import { useMainStore } from './store/main-store';

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);

export interface ParentWorkspaces {
  /** Asks once for every workspace the documents name as `parent` that this screen has not yet got. */
  ensureParents(docs: readonly Doc[]): Promise<void>;
  /** The rules that govern the document: its workspace's child rules for the type, its own `$child` kept. */
  effectiveWrite(doc: Doc, type: string): WriteRules;
  parentOf(doc: Doc): WorkspaceRecord | undefined;
}

/** The parent workspaces of one screen; the map only grows while the screen lives. */
export function useParentWorkspaces(): ParentWorkspaces {
  const rpc = useMainStore((s) => s.rpc);
  const asked = useRef(new Set<string>());
  const [parents, setParents] = useState<Readonly<Record<string, WorkspaceRecord>>>({});

  const ensureParents = useCallback(
    async (docs: readonly Doc[]) => {
      if (!rpc) return;
      const wanted: string[] = [];
      for (const doc of docs) {
        if (!isId(doc.parent)) continue;
        const hex = toHex(doc.parent);
        if (asked.current.has(hex)) continue;
        asked.current.add(hex);
        wanted.push(hex);
      }
      for (const hex of wanted) {
        const [err, workspace] = await getWorkspace(rpc, Identifier.fromHex(hex).bytes);
        // A workspace that cannot be had leaves its documents with their own rules.
        if (err || !workspace || !isId(workspace.hash)) continue;
        const key = toHex(workspace.hash);
        setParents((p) => ({ ...p, [key]: workspace }));
      }
    },
    [rpc],
  );

  return useMemo(() => {
    const parentOf = (doc: Doc) => (isId(doc.parent) ? parents[toHex(doc.parent)] : undefined);
    const ownWrite = (doc: Doc): WriteRules | undefined =>
      typeof doc.write === 'object' && doc.write !== null ? (doc.write as WriteRules) : undefined;
    return {
      ensureParents,
      parentOf,
      effectiveWrite: (doc: Doc, type: string) => {
        const parent = parentOf(doc);
        if (!parent) return ownWrite(doc) ?? {};
        return mergeChildRules(ownWrite(doc), parent.write, type);
      },
    };
  }, [ensureParents, parents]);
}

export interface Authorship {
  isMine(uid: Identifier | Uint8Array | null | undefined): boolean;
  authorName(uid: Identifier | Uint8Array): string;
}

export function useAuthorship(): Authorship {
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  return useMemo(() => {
    const isMine = (uid: Identifier | Uint8Array | null | undefined) => !!identity && !!uid && binEquals(identity.uid, uid);
    return {
      isMine,
      authorName: (uid) => {
        if (isMine(uid)) return identity?.name ?? toHex(uid).slice(0, 8) + '…';
        return contactMap[toHex(uid)]?.name ?? toHex(uid).slice(0, 8) + '…';
      },
    };
  }, [identity, contactMap]);
}
