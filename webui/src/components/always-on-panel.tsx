// A workspace's always-on devices in priority order: devices of members that
// stay on and keep the workspace's content; the first one online fetches
// shared files. Whoever may edit the workspace reorders, removes and adds
// them (only members' devices online now, and this one); others only look.
import { useEffect, useState } from 'react';
import { actionAttributes } from '../actions';
import { editDocument } from '../features/documents/api';
import { getSelfPeer } from '../features/peers/api';
import type { WorkspaceRecord } from '../features/workspaces/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { peerKey, useMainStore, type IdentityRecord, type PeerRecord } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { reportRpcError } from './toast';
import { workspaceMembers } from './workspace-public-composer';
import './workspace.css';

/** A device as hex texts of its identity, host and app. */
export interface AlwaysOnEntry {
  ruid: string;
  rhid: string;
  rsid: string;
}

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const hexOf = (v: unknown): string | null => (v instanceof Identifier || (v instanceof Uint8Array && v.length === 32) ? toHex(v) : null);
const same = (a: AlwaysOnEntry, b: AlwaysOnEntry) => a.ruid === b.ruid && a.rhid === b.rhid && a.rsid === b.rsid;
const keyOf = (e: AlwaysOnEntry) => `${e.ruid}@${e.rhid}/${e.rsid}`;

/** The workspace's list; an entry without all three ids is left out. */
export function alwaysOnEntries(workspace: WorkspaceRecord): AlwaysOnEntry[] {
  const list = Array.isArray(workspace.alwaysOn) ? workspace.alwaysOn : [];
  return list.flatMap((e) => {
    if (!isMap(e)) return [];
    const [ruid, rhid, rsid] = [hexOf(e.uid), hexOf(e.hid), hexOf(e.sid)];
    return ruid && rhid && rsid ? [{ ruid, rhid, rsid }] : [];
  });
}

/**
 * What may be added: this device first, then every online peer, each device
 * once, only devices of the workspace's members and none already listed.
 */
export function alwaysOnCandidates(
  self: AlwaysOnEntry | null,
  online: readonly PeerRecord[],
  memberHexes: ReadonlySet<string>,
  entries: readonly AlwaysOnEntry[],
): AlwaysOnEntry[] {
  const taken = new Set<string>();
  const out: AlwaysOnEntry[] = [];
  const all = [...(self ? [self] : []), ...online.map((p) => ({ ruid: p.ruid, rhid: p.rhid, rsid: p.rsid }))];
  for (const c of all) {
    const key = peerKey({ luid: '', ...c });
    if (taken.has(key)) continue;
    taken.add(key);
    if (!memberHexes.has(c.ruid) || entries.some((e) => same(e, c))) continue;
    out.push(c);
  }
  return out;
}

function hostName(contact: IdentityRecord | undefined, rhid: string): string | null {
  const hosts = contact && Array.isArray(contact.hosts) ? contact.hosts : [];
  const host = hosts.find((h) => {
    const id = isMap(h) ? (h.hostId ?? h.host_id) : undefined;
    return (typeof id === 'string' ? id.toLowerCase() : hexOf(id)) === rhid;
  });
  return isMap(host) && typeof host.name === 'string' && host.name ? host.name : null;
}

export function AlwaysOnPanel({ workspace, canEdit, onSaved }: { workspace: WorkspaceRecord; canEdit: boolean; onSaved?(): void }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const onlinePeers = useMainStore((s) => s.onlinePeers);
  const [entries, setEntries] = useState<AlwaysOnEntry[]>(() => alwaysOnEntries(workspace));
  const [self, setSelf] = useState<AlwaysOnEntry | null>(null);
  const [saving, setSaving] = useState(false);

  const ownHex = identity ? toHex(identity.uid) : null;
  useEffect(() => {
    setSelf(null);
    if (!rpc || !ownHex) return;
    let current = true;
    void getSelfPeer(rpc).then(([err, answer]) => {
      if (!current) return;
      if (err) {
        console.error('Error getting this device as a peer:', err);
        return;
      }
      const [rhid, rsid] = [hexOf(answer?.hid), hexOf(answer?.sid)];
      if (rhid && rsid) setSelf({ ruid: ownHex, rhid, rsid });
    });
    return () => {
      current = false;
    };
  }, [rpc, ownHex]);

  const online = Object.values(onlinePeers);
  const isSelf = (e: AlwaysOnEntry) => self !== null && same(e, self);
  const isOnline = (e: AlwaysOnEntry) => isSelf(e) || online.some((p) => same(p, e));
  const anchor = entries.find(isOnline);
  const label = (e: AlwaysOnEntry) => {
    const contact = contactMap[e.ruid];
    const device = hostName(contact, e.rhid) ?? tr('delivery.aDevice');
    if (isSelf(e)) return tr('workspace.alwaysOn.thisDevice', { device });
    return `${contact?.name || '?'} · ${device}`;
  };
  const memberHexes = new Set(workspaceMembers(workspace).map((m) => m.hex));
  const candidates = alwaysOnCandidates(self, online, memberHexes, entries);

  const makeFirst = (i: number) => setEntries((list) => [list[i], ...list.filter((_, j) => j !== i)]);
  const remove = (i: number) => setEntries((list) => list.filter((_, j) => j !== i));
  const add = (c: AlwaysOnEntry) => setEntries((list) => [...list, c]);

  const save = async () => {
    if (!rpc || !identity || !workspace.hash) return;
    setSaving(true);
    try {
      const alwaysOn = entries.map((e) => ({ uid: Identifier.fromHex(e.ruid).bytes, hid: Identifier.fromHex(e.rhid).bytes, sid: Identifier.fromHex(e.rsid).bytes }));
      const [err] = await editDocument(rpc, identity.uid, { hash: workspace.hash }, { $set: { alwaysOn } });
      if (reportRpcError('rpcError.saveAlwaysOn', err)) return;
      onSaved?.();
      useViewStore.getState().modal.pop();
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="workspace-dialog" data-testid="always-on-panel">
      <h2>{tr('workspace.alwaysOn.title')}</h2>
      <p className="workspace-dialog-hint">{tr('workspace.alwaysOn.hint')}</p>
      {entries.length === 0 ? (
        <p className="workspace-muted" data-testid="always-on-empty">
          {tr('workspace.alwaysOn.empty')}
        </p>
      ) : (
        <ol className="workspace-dialog-list" data-testid="always-on-list">
          {entries.map((e, i) => (
            <li key={keyOf(e)} data-testid={`always-on-entry-${i}`}>
              <span className={isOnline(e) ? 'always-on-dot online' : 'always-on-dot'} data-testid={isOnline(e) ? 'always-on-online' : undefined} />
              <span data-testid="always-on-name">{label(e)}</span>
              {e === anchor && (
                <span className="always-on-anchor" data-testid="always-on-anchor">
                  {tr('workspace.alwaysOn.anchor')}
                </span>
              )}
              {canEdit && i > 0 && (
                <button type="button" title={tr('workspace.alwaysOn.makeFirst')} data-testid={`always-on-first-${i}`} onClick={() => makeFirst(i)}>
                  {tr('workspace.alwaysOn.makeFirst')}
                </button>
              )}
              {canEdit && (
                <button type="button" title={tr('workspace.alwaysOn.remove')} data-testid={`always-on-remove-${i}`} onClick={() => remove(i)}>
                  {tr('workspace.alwaysOn.remove')}
                </button>
              )}
            </li>
          ))}
        </ol>
      )}
      {canEdit && candidates.length > 0 && (
        <div className="workspace-field">
          {tr('workspace.alwaysOn.add')}
          <div className="always-on-candidates">
            {candidates.map((c) => (
              <button type="button" key={keyOf(c)} data-testid="always-on-add" onClick={() => add(c)}>
                {label(c)}
              </button>
            ))}
          </div>
        </div>
      )}
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} disabled={saving} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        {canEdit && (
          <button type="button" className="primary" {...actionAttributes('workspace.alwaysOn.save')} disabled={saving} onClick={() => void save()}>
            {tr('workspace.alwaysOn.save')}
          </button>
        )}
      </div>
    </div>
  );
}
