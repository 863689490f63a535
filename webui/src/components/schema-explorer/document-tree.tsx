// The stored documents of a type, a page at a time, each with its children
// grouped by type; a group opens a tree of its own under the node.
import { useEffect, useRef, useState } from 'react';
import { MdChevronRight, MdExpandMore, MdSearch } from 'react-icons/md';
import { listStored, type StoredNode } from '../../features/debug/api';
import { Identifier } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { DocumentInspector } from '../document-inspector';
import { displayName } from '../inspector-text';

export const TREE_PAGE = 25;

const failureText = (e: unknown): string => (e instanceof Error ? e.toString() : String(e));

export function DocumentTree({ type, parent }: { type: string; parent?: Identifier }) {
  const rpc = useMainStore((s) => s.rpc);
  const [nodes, setNodes] = useState<StoredNode[]>([]);
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A change of type or parent makes older pages stale.
  const turn = useRef(0);
  const parentHex = parent?.toString();

  const load = async (skip: number) => {
    if (!rpc) return;
    const mine = turn.current;
    setLoading(true);
    try {
      const options: { limit: number; skip: number; parent?: Identifier } = { limit: TREE_PAGE, skip };
      if (parent) options.parent = parent;
      const [err, page] = await listStored(rpc, type, options);
      if (mine !== turn.current) return;
      if (err) {
        setError(`Error: ${err.msg}`);
      } else {
        const items = page?.items ?? [];
        setNodes((old) => (skip === 0 ? items : [...old, ...items]));
        setMore(Boolean(page?.more));
        setError(null);
      }
    } catch (e) {
      if (mine === turn.current) setError(failureText(e));
    } finally {
      if (mine === turn.current) setLoading(false);
    }
  };

  useEffect(() => {
    turn.current++;
    setNodes([]);
    setMore(false);
    void load(0);
  }, [type, parentHex, rpc]);

  const testId = parent ? `document-tree-${type}-${parentHex!.slice(0, 8)}` : `document-tree-${type}`;
  if (error) {
    return (
      <div className="document-tree-error" data-testid={`${testId}-error`}>
        {error}
      </div>
    );
  }
  if (!loading && nodes.length === 0) return <div className="muted" data-testid={`${testId}-empty`}>No documents</div>;
  if (loading && nodes.length === 0) return <div className="muted">Loading…</div>;
  return (
    <div className={parent ? 'document-tree nested' : 'document-tree'} data-testid={testId}>
      {nodes.map((n) => (
        <TreeNode key={Identifier.from(n.hash).toString()} node={n} />
      ))}
      {more && (
        <button type="button" data-testid={`${testId}-more`} disabled={loading} onClick={() => void load(nodes.length)}>
          {loading ? 'Loading…' : 'Load more'}
        </button>
      )}
    </div>
  );
}

function TreeNode({ node }: { node: StoredNode }) {
  const [open, setOpen] = useState(false);
  const [groups, setGroups] = useState<Record<string, boolean>>({});
  const hash = Identifier.from(node.hash);
  const hex = hash.toString();
  const children = [...(node.children ?? [])].sort((a, b) => (a.type < b.type ? -1 : a.type > b.type ? 1 : 0));
  const docType = typeof node.doc?._type === 'string' ? node.doc._type : '?';
  return (
    <div className="document-tree-node" data-testid={`tree-node-${hex.slice(0, 8)}`}>
      <div className="document-tree-row">
        <button
          type="button"
          aria-label={open ? 'Collapse' : 'Expand'}
          disabled={children.length === 0}
          data-testid={`tree-toggle-${hex.slice(0, 8)}`}
          onClick={() => setOpen((o) => !o)}
        >
          {open ? <MdExpandMore /> : <MdChevronRight />}
        </button>
        <button
          type="button"
          title="Inspect"
          className="document-tree-open"
          data-testid={`tree-inspect-${hex.slice(0, 8)}`}
          onClick={() => useViewStore.getState().modal.open(<DocumentInspector hash={hash} />)}
        >
          {displayName(node.doc, hex)}{' '}
          <span className="muted">
            {docType} · {hex.slice(0, 12)}
          </span>{' '}
          <MdSearch aria-hidden="true" />
        </button>
      </div>
      {open &&
        children.map((c) => (
          <div key={c.type} className="document-tree-group" data-testid={`tree-group-${hex.slice(0, 8)}-${c.type}`}>
            <button type="button" onClick={() => setGroups((g) => ({ ...g, [c.type]: !g[c.type] }))}>
              {c.type} ({c.count})
            </button>
            {groups[c.type] && <DocumentTree type={c.type} parent={hash} />}
          </div>
        ))}
    </div>
  );
}
