// The members of a discussion, channel, workspace or collection: who joined
// when and who added them, and, for whoever may manage members, their roles,
// their removal and bringing in new ones.
import { useEffect, useState } from 'react';
import { MdAdminPanelSettings, MdClose, MdPersonAdd } from 'react-icons/md';
import { editDocument } from '../features/documents/api';
import { getProfile, type ProfileRecord } from '../features/profiles/api';
import { getTemporalRows } from '../features/schema/api';
import { currentTag, t, useLanguage, useT } from '../i18n';
import { binEquals, Identifier, toHex } from '../rpc/identifier';
import { useTypeSpec } from '../schema/type-spec';
import { actionsFor, type WriteRules } from '../schema/write-rules';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { DirectAddModal } from './direct-add-modal';
import { InviteModal } from './invite-modal';
import { LoadingImage } from './loading-image';
import { reportRpcError } from './toast';
import { UserCard } from './user-card';
import { isId, profileImage } from './user-identity';
import './members-panel.css';

export interface MemberEntry {
  userId: Identifier;
  role?: string;
  [field: string]: unknown;
}

export interface MembersPanelProps {
  /** The document type's name, e.g. "discussion". */
  contextType: string;
  contextHash: Identifier;
  contextName: string;
  members: MemberEntry[];
  /** The rules that govern the document (for one in a workspace, the merged rules). */
  write: WriteRules;
  onMembersChanged?: () => void;
  directAddMembers?: boolean;
  /** Who may be added directly, with `directAddMembers`. */
  allowedUids?: Identifier[];
}

/** A row of the membership history: the entry as added, with when and by whom, and its removal. */
export type MembershipRow = Record<string, unknown>;

const hexOf = (v: unknown): string | null => (isId(v) ? toHex(v) : typeof v === 'string' && v !== '' ? v : null);

/** The row of the member's current membership: the latest addition not removed since. */
export function currentMembership(rows: readonly MembershipRow[], userId: Identifier | Uint8Array): MembershipRow | null {
  const hex = toHex(userId);
  for (let i = rows.length - 1; i >= 0; i--) {
    const row = rows[i];
    if (hexOf(row.userId) === hex && (row.removedAt === undefined || row.removedAt === null)) return row;
  }
  return null;
}

/** "Joined {date}", with who added the member when that was someone else. */
export function joinText(row: MembershipRow, userId: Identifier | Uint8Array, contactName: (hex: string) => string | undefined): string | null {
  if (typeof row.addedAt !== 'number') return null;
  const date = new Intl.DateTimeFormat(currentTag(), { year: 'numeric', month: 'short', day: 'numeric' }).format(row.addedAt);
  const adder = hexOf(row.addedBy);
  if (adder && adder !== toHex(userId)) return t('members.joinedAddedBy', { date, name: contactName(adder) || adder.slice(0, 8) });
  return t('members.joined', { date });
}

export function MembersPanel({
  contextType,
  contextHash,
  contextName,
  members,
  write,
  onMembersChanged,
  directAddMembers = false,
  allowedUids = [],
}: MembersPanelProps) {
  const tr = useT();
  useLanguage();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const onlineStatus = useMainStore((s) => s.onlineStatus);
  const modal = useViewStore((s) => s.modal);
  const aside = useViewStore((s) => s.aside);
  const confirm = useViewStore((s) => s.confirm);
  const { spec } = useTypeSpec(contextType);
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState<MembershipRow[]>([]);
  const [profiles, setProfiles] = useState<Record<string, ProfileRecord>>({});
  const uid = identity?.uid ?? null;
  const hashHex = toHex(contextHash);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    void getTemporalRows(rpc, `${contextType}_members`, Identifier.fromHex(hashHex)).then(([err, rows]) => {
      if (live && !err && Array.isArray(rows)) setHistory(rows);
    });
    return () => {
      live = false;
    };
  }, [rpc, contextType, hashHex, members]);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    void (async () => {
      const found: Record<string, ProfileRecord> = {};
      for (const m of members) {
        if (!isId(m.userId)) continue;
        const [err, profile] = await getProfile(rpc, m.userId);
        if (!live) return;
        if (!err && profile) found[toHex(m.userId)] = profile;
      }
      setProfiles(found);
    })();
    return () => {
      live = false;
    };
  }, [rpc, members]);

  const canManage =
    !!spec &&
    !!uid &&
    actionsFor({ hash: contextHash, members, write, uid }, spec, uid).some((offer) => offer.key === 'members' && offer.allowed);
  const contactName = (hex: string) => {
    const name = contactMap[hex]?.name;
    return typeof name === 'string' && name ? name : undefined;
  };

  const changeRole = async (member: MemberEntry, role: string) => {
    if (!rpc || !uid) return;
    setBusy(true);
    const [err] = await editDocument(rpc, uid, { hash: contextHash, 'members.userId': member.userId }, { $set: { 'members.$.role': role } });
    if (!reportRpcError('rpcError.updateRole', err)) onMembersChanged?.();
    setBusy(false);
  };

  const remove = async (member: MemberEntry) => {
    if (!rpc || !uid) return;
    const name = contactName(toHex(member.userId));
    const yes = await confirm.show({
      title: t('members.remove.title'),
      message: name ? t('members.remove.message', { name, type: contextType }) : t('members.remove.messageUnnamed', { type: contextType }),
      confirmText: t('common.remove'),
      danger: true,
    });
    if (!yes) return;
    setBusy(true);
    const [err] = await editDocument(rpc, uid, { hash: contextHash }, { $pull: { members: { userId: member.userId } } });
    if (!reportRpcError('rpcError.removeMember', err)) onMembersChanged?.();
    setBusy(false);
  };

  const openAdd = () =>
    modal.open(
      directAddMembers ? (
        <DirectAddModal contextHash={contextHash} members={members} allowedUids={allowedUids} onAdded={onMembersChanged} />
      ) : (
        <InviteModal
          contextType={contextType}
          contextHash={contextHash}
          contextName={contextName}
          existingMembers={members.map((m) => m.userId)}
          onInviteSent={onMembersChanged}
        />
      ),
    );

  return (
    <section className="members-panel" data-testid="members-panel" aria-label={contextName}>
      <header className="members-panel-header">
        <div>
          <h2>{contextName}</h2>
          <div className="members-panel-count">{tr('members.count', { count: members.length })}</div>
        </div>
        {canManage && (
          <button type="button" className="primary" data-testid="members-panel-invite" disabled={busy} onClick={openAdd}>
            <MdPersonAdd aria-hidden="true" />
            {tr(directAddMembers ? 'members.directAdd.button' : 'members.invite')}
          </button>
        )}
      </header>
      {members.length === 0 ? (
        <div className="members-panel-empty">{tr('members.empty')}</div>
      ) : (
        <ul className="members-panel-list">
          {members.map((m, index) => {
            const hex = isId(m.userId) ? toHex(m.userId) : `#${index}`;
            const mine = !!uid && isId(m.userId) && binEquals(uid, m.userId);
            const name = contactName(hex);
            const role = typeof m.role === 'string' ? m.role : 'member';
            const row = isId(m.userId) ? currentMembership(history, m.userId) : null;
            const joined = row ? joinText(row, m.userId, contactName) : null;
            const modifiable = canManage && !mine && isId(m.userId);
            return (
              <li key={hex} className="members-panel-row" data-testid={`member-${hex.slice(0, 8)}`}>
                <button
                  type="button"
                  className="members-panel-open"
                  data-testid="member-open"
                  onClick={() => aside.push(<UserCard user={contactMap[hex]} uid={m.userId} />)}
                >
                  <LoadingImage hash={profileImage(profiles[hex])} size="square100" fallback="avatar" alt="" />
                  <span className="members-panel-who">
                    <span className="members-panel-name">
                      {name ?? `${hex.slice(0, 8)}...`}
                      {mine && <span className="members-panel-you">{tr('members.youBadge')}</span>}
                      {onlineStatus[hex] && <span className="online-dot" aria-label={tr('members.online')} />}
                    </span>
                    <span className="members-panel-meta">
                      <span className={role === 'admin' ? 'members-panel-role admin' : 'members-panel-role'} data-testid="member-role-badge">
                        {role === 'admin' && <MdAdminPanelSettings aria-hidden="true" />}
                        {tr('members.role', { role })}
                      </span>
                      {joined && (
                        <span className="members-panel-joined" data-testid="member-joined">
                          {joined}
                        </span>
                      )}
                    </span>
                  </span>
                </button>
                {modifiable && (
                  <span className="members-panel-controls">
                    <select data-testid="member-role" value={role} disabled={busy} onChange={(e) => void changeRole(m, e.target.value)}>
                      <option value="member">{tr('members.roleOption.member')}</option>
                      <option value="admin">{tr('members.roleOption.admin')}</option>
                    </select>
                    <button
                      type="button"
                      data-testid="member-remove"
                      title={tr('members.removeTooltip')}
                      aria-label={tr('members.removeTooltip')}
                      disabled={busy}
                      onClick={() => void remove(m)}
                    >
                      <MdClose aria-hidden="true" />
                    </button>
                  </span>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
