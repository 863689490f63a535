// What the Albums and Music views share: the collections the identity is a
// member of (its own and those inside workspaces), kept fresh on every
// stored change; creating one by name; deleting it; the rules that govern it
// (a workspace's child rules for the type, where it has a parent); edits of
// its items; its members panel; and the list pane with its rows.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { MdDelete, MdSearch } from 'react-icons/md';
import { t as translate, useT } from '../i18n';
import { toHex, type Identifier } from '../rpc/identifier';
import type { RpcResult, RpcService } from '../rpc/service';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useParentWorkspaces } from '../lookups';
import { useTypeSpec } from '../schema/type-spec';
import { actionsFor, type Doc, type WriteRules } from '../schema/write-rules';
import { addDocument, deleteDocument, editDocument } from '../features/documents/api';
import type { CollectionRecord } from '../features/collections/record';
import { collectionWriteRules, type CollectionItemField } from '../workspace-rules';
import { SwipeRow, type SwipeAction } from '../components/swipe-row';
import { DocumentInspector } from '../components/document-inspector';
import { MembersPanel, type MemberEntry } from '../components/members-panel';
import './collection-pages.css';

export type { CollectionRecord } from '../features/collections/record';

export const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
export const textOf = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
export const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const hexOf = (row: CollectionRecord): string => (row.hash ? toHex(row.hash) : '');

/** One kind of collection: its document type, item field, list method, test ids and texts. */
export interface CollectionKind {
  type: 'album' | 'playlist';
  itemField: CollectionItemField;
  list(rpc: RpcService, uid: Identifier): Promise<RpcResult<CollectionRecord[] | null>>;
  /** Stem of the rows' and the create controls' test ids ("album" gives "album-item-…"). */
  stem: string;
  sidebarTestId: string;
  emptyTestId: string;
  keys: { title: string; placeholder: string; empty: string; count: string; inspect: string; createError: string; deleteError: string };
  /** Console lines that open each failure's log entry. */
  logs: { load: string; create: string; delete: string };
}

export interface Collections {
  rows: CollectionRecord[];
  /** The selected row, or null. */
  current: CollectionRecord | null;
  select(hex: string | null): void;
  load(): Promise<void>;
  newName: string;
  setNewName(name: string): void;
  creating: boolean;
  create(): Promise<void>;
  /** Deletes the collection; true when it went. A deleted selected one is deselected. */
  remove(row: CollectionRecord): Promise<boolean>;
  can(row: CollectionRecord, key: string): boolean;
  /** Applies the update to the collection; false (after the toast and the log line) when it failed. */
  edit(row: CollectionRecord, update: Record<string, unknown>, errorKey: string, logLine: string): Promise<boolean>;
  openMembers(row: CollectionRecord): void;
  /** Replaces the row's items here, as the last edit stored them, until the next load. */
  setItems(row: CollectionRecord, items: unknown[]): void;
}

export function useCollections(kind: CollectionKind): Collections {
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const { spec } = useTypeSpec(kind.type);
  const parents = useParentWorkspaces();
  const parentsRef = useRef(parents);
  parentsRef.current = parents;

  const [rows, setRows] = useState<CollectionRecord[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [creating, setCreating] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const me = useMainStore.getState().identity;
    if (!rpc || !me) return;
    const [err, answer] = await kind.list(rpc, me.uid);
    if (!mounted.current) return;
    if (err) {
      console.error(kind.logs.load, err);
      return;
    }
    const loaded = listOf(answer)
      .filter(isMap)
      .map((row) => ({ ...row, [kind.itemField]: row[kind.itemField] ?? [] }) as CollectionRecord);
    setRows(loaded);
    void parentsRef.current.ensureParents(loaded as Doc[]);
    setSelected((hex) => (hex !== null && loaded.some((row) => hexOf(row) === hex) ? hex : null));
  }, [rpc, kind]);

  useEffect(() => {
    void load();
  }, [load, lastUpdate, identity]);

  const effectiveWrite = (row: CollectionRecord): WriteRules => parents.effectiveWrite(row as Doc, kind.type);

  const can = (row: CollectionRecord, key: string): boolean => {
    if (!spec || !identity) return false;
    return actionsFor({ ...row, write: effectiveWrite(row) }, spec, identity.uid).find((a) => a.key === key)?.allowed ?? false;
  };

  const create = async () => {
    const name = newName.trim();
    if (!rpc || !identity || !name) return;
    setCreating(true);
    const doc = {
      uid: identity.uid,
      name,
      members: [{ userId: identity.uid, role: 'admin' }],
      share: { self: true },
      write: collectionWriteRules(kind.itemField),
    };
    const [err] = await addDocument(rpc, identity.uid, kind.type, doc);
    if (err) {
      console.error(kind.logs.create, err);
      useViewStore.getState().toast.error(translate(kind.keys.createError), err);
    } else if (mounted.current) {
      setNewName('');
    }
    if (mounted.current) setCreating(false);
  };

  const remove = async (row: CollectionRecord) => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me || !row.hash) return false;
    const [err] = await deleteDocument(service, me.uid, row.hash);
    if (err) {
      console.error(kind.logs.delete, err);
      useViewStore.getState().toast.error(translate(kind.keys.deleteError), err);
      return false;
    }
    const hex = hexOf(row);
    if (mounted.current) setSelected((current) => (current === hex ? null : current));
    return true;
  };

  const edit = async (row: CollectionRecord, update: Record<string, unknown>, errorKey: string, logLine: string) => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me || !row.hash) return false;
    const [err] = await editDocument(service, me.uid, { hash: row.hash }, update);
    if (err) {
      console.error(logLine, err);
      useViewStore.getState().toast.error(translate(errorKey), err);
      return false;
    }
    return true;
  };

  const setItems = (row: CollectionRecord, items: unknown[]) => {
    const hex = hexOf(row);
    if (mounted.current) setRows((all) => all.map((r) => (hexOf(r) === hex ? { ...r, [kind.itemField]: items } : r)));
  };

  const openMembers = (row: CollectionRecord) => {
    if (!row.hash) return;
    const parent = parents.parentOf(row as Doc);
    const allowed = parent ? listOf(parent.members).flatMap((m) => (isMap(m) && m.userId ? [m.userId as Identifier] : [])) : undefined;
    useViewStore.getState().modal.open(
      <MembersPanel
        contextType={kind.type}
        contextHash={row.hash}
        contextName={textOf(row.name) ?? ''}
        members={listOf(row.members).filter(isMap) as MemberEntry[]}
        write={effectiveWrite(row)}
        onMembersChanged={() => void load()}
        directAddMembers={row.parent !== undefined && row.parent !== null}
        allowedUids={allowed}
      />,
    );
  };

  const current = rows.find((row) => hexOf(row) === selected) ?? null;
  return { rows, current, select: setSelected, load, newName, setNewName, creating, create, remove, can, edit, openMembers, setItems };
}

/** Opens the document inspector for the collection. */
export function inspect(row: CollectionRecord): void {
  if (row.hash) useViewStore.getState().modal.open(<DocumentInspector hash={row.hash} />);
}

export interface CollectionSidebarProps {
  kind: CollectionKind;
  collections: Collections;
  icon: ReactNode;
  /** A row's click: selects it (and whatever else the screen does then). */
  onSelect(hex: string): void;
  /** Runs after a collection was deleted. */
  onDeleted?(row: CollectionRecord): void;
}

/** The list pane: heading, the create field and one swipe row per collection. */
export function CollectionSidebar({ kind, collections: c, icon, onSelect, onDeleted }: CollectionSidebarProps) {
  const t = useT();
  const selected = c.current ? hexOf(c.current) : null;
  const actions = (row: CollectionRecord): SwipeAction[] => {
    const short = hexOf(row).slice(0, 8);
    const out: SwipeAction[] = [{ icon: <MdSearch />, label: t(kind.keys.inspect), testid: `${kind.stem}-inspect-${short}`, onClick: () => inspect(row) }];
    if (c.can(row, '$delete')) {
      out.push({
        icon: <MdDelete />,
        label: t('common.delete'),
        testid: `${kind.stem}-delete-${short}`,
        danger: true,
        onClick: () => void c.remove(row).then((gone) => gone && onDeleted?.(row)),
      });
    }
    return out;
  };

  return (
    <div className="collection-sidebar" data-testid={kind.sidebarTestId}>
      <div className="collection-header">
        <span className="collection-header-icon" aria-hidden="true">
          {icon}
        </span>
        <h2>{t(kind.keys.title)}</h2>
      </div>
      <div className="collection-create">
        <input
          type="text"
          value={c.newName}
          placeholder={t(kind.keys.placeholder)}
          data-testid={`${kind.stem}-name-input`}
          onChange={(e) => c.setNewName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void c.create();
          }}
        />
        <button type="button" data-testid={`${kind.stem}-create-button`} disabled={c.creating || !c.newName.trim()} onClick={() => void c.create()}>
          {t('common.create')}
        </button>
      </div>
      {c.rows.length === 0 ? (
        <p className="collection-empty" data-testid={kind.emptyTestId}>
          {t(kind.keys.empty)}
        </p>
      ) : (
        <div className="collection-list">
          {c.rows.map((row) => {
            const hex = hexOf(row);
            const workspace = textOf(row.workspaceName);
            return (
              <SwipeRow key={hex} actions={actions(row)}>
                <div
                  className={hex === selected ? 'collection-row selected' : 'collection-row'}
                  data-testid={`${kind.stem}-item-${hex.slice(0, 8)}`}
                  onClick={() => onSelect(hex)}
                >
                  <span className="collection-row-name">{textOf(row.name) ?? ''}</span>
                  <span className="collection-row-count">{t(kind.keys.count, { count: listOf(row[kind.itemField]).length })}</span>
                  {workspace && <span className="collection-chip">{workspace}</span>}
                </div>
              </SwipeRow>
            );
          })}
        </div>
      )}
    </div>
  );
}

/** The detail's heading: name, description and the members button. */
export function CollectionHeader({ row, membersKey, membersTestId, onMembers, children }: { row: CollectionRecord; membersKey: string; membersTestId: string; onMembers(): void; children?: ReactNode }) {
  const t = useT();
  return (
    <div className="collection-detail-header">
      <div className="collection-detail-title">
        <h2>{textOf(row.name) ?? ''}</h2>
        {textOf(row.description) && <p className="collection-description">{textOf(row.description)}</p>}
      </div>
      <button type="button" data-testid={membersTestId} onClick={onMembers}>
        {t(membersKey, { count: listOf(row.members).length })}
      </button>
      {children}
    </div>
  );
}
