// The Spaces view: the signed-in identity's workspaces, each opening its
// detail in the aside, and the button that creates one.
import { useCallback, useEffect, useRef, useState } from 'react';
import { MdAdd } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { listWorkspaces, type WorkspaceRecord } from '../features/workspaces/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { LoadingImage } from '../components/loading-image';
import { SyncStopNotice } from '../components/sync-stop-notice';
import { WorkspaceComposer } from '../components/workspace-composer';
import { WorkspaceDetail } from '../components/workspace-detail';
import '../components/workspace.css';

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

export function WorkspacesPage() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [rows, setRows] = useState<WorkspaceRecord[]>([]);
  // An answer of a load that a newer one has superseded is dropped.
  const generation = useRef(0);
  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );

  const load = useCallback(async () => {
    const mine = ++generation.current;
    if (!rpc || !identity) {
      setRows([]);
      return;
    }
    const [err, answer] = await listWorkspaces(rpc, identity.uid, { limit: 50, skip: 0 });
    if (mine !== generation.current) return;
    if (err) {
      console.error('Error getting workspaces:', err);
      return;
    }
    setRows(Array.isArray(answer) ? (answer.filter(isMap) as WorkspaceRecord[]) : []);
  }, [rpc, identity]);

  useEffect(() => {
    void load();
  }, [load, lastUpdate]);

  const create = () => useViewStore.getState().modal.open(<WorkspaceComposer onSaved={() => void load()} />);

  return (
    <div className="workspaces-page" data-testid="workspaces-page">
      <div className="workspaces-header">
        <h2>{tr('workspaces.title')}</h2>
        <button type="button" className="primary" {...actionAttributes('workspace.create')} onClick={create}>
          <MdAdd aria-hidden="true" />
          {tr('workspaces.create')}
        </button>
      </div>
      {rows.length === 0 ? (
        <p className="workspace-muted" data-testid="workspaces-empty">
          {tr('workspaces.empty')}
        </p>
      ) : (
        <div className="workspaces-list">
          {rows.map((row, i) => {
            const hex = isId(row.hash) ? toHex(row.hash) : `row-${i}`;
            const name = textOf(row.name);
            const avatar = isMap(row.avatar) && isId(row.avatar.hash) ? row.avatar.hash : null;
            return (
              <button
                type="button"
                key={hex}
                className="workspace-row"
                {...actionAttributes('workspace.open')}
                data-testid={`workspace-row-${hex.slice(0, 8)}`}
                onClick={() => useViewStore.getState().aside.push(<WorkspaceDetail key={hex} workspace={row} />)}
              >
                <LoadingImage hash={avatar} size="square100" fallback="avatar" alt={name} />
                <span className="workspace-row-text">
                  <span className="workspace-row-name">{name}</span>
                  <span className="workspace-muted">{tr('workspaces.memberCount', { count: Array.isArray(row.members) ? row.members.length : 0 })}</span>
                </span>
                <SyncStopNotice root={row.hash} />
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
