// The People view: one section per identity of the user's own, with its
// devices, its profile, the invitations it received and sent, and its
// contacts. Contacts are made in the Sorv dashboard; the view only asks the
// dashboard to start those flows. Everything loaded here is asked again on
// each document change.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { MdCheck, MdClose, MdCode, MdDevices, MdEdit, MdExpandLess, MdExpandMore, MdPerson, MdPersonAdd, MdPersonSearch } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { DocumentInspector } from '../components/document-inspector';
import { LoadingImage } from '../components/loading-image';
import { ProfileEdit } from '../components/profile-edit';
import { reportRpcError } from '../components/toast';
import { UserCard } from '../components/user-card';
import { profileImage } from '../components/user-identity';
import { editDocument } from '../features/documents/api';
import { isOwnIdentity, type IdentityRecord } from '../features/identities/api';
import { acceptInvite, listInvites, type InviteRecord } from '../features/invites/api';
import { getProfile, type ProfileRecord } from '../features/profiles/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import './people.css';
import { askSorv } from '../features/admin/ask-sorv';

type IdLike = Identifier | Uint8Array | string;

const isIdLike = (v: unknown): v is IdLike => v instanceof Identifier || v instanceof Uint8Array || (typeof v === 'string' && v !== '');
const hexOf = (v: unknown): string | null => (isIdLike(v) ? toHex(v) : null);
const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

/** A name that ignores case and accents when sorting: "Étienne" sits among the names starting with "e". */
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** The invitations as the view lists them: pending ones, received when the invitee is one of the user's identities. */
export function splitInvites(list: readonly InviteRecord[], own: ReadonlySet<string>): { received: InviteRecord[]; sent: InviteRecord[] } {
  const received: InviteRecord[] = [];
  const sent: InviteRecord[] = [];
  for (const invite of list) {
    if (!invite || invite.status !== 'pending') continue;
    const invitee = hexOf(invite.invitee);
    (invitee && own.has(invitee) ? received : sent).push(invite);
  }
  return { received, sent };
}

export type HostState = 'self' | 'peer' | 'offline';

/** A device's state: this device wins over being seen online as a peer. */
export function hostState(hostHex: string | null, localHid: string | null, peerHosts: ReadonlySet<string>): HostState {
  if (hostHex && hostHex === localHid) return 'self';
  if (hostHex && peerHosts.has(hostHex)) return 'peer';
  return 'offline';
}

/** The loaded lists of the view, asked again whenever the inputs move. */
function usePeopleData(store: MainStore) {
  const rpc = store((s) => s.rpc);
  const contacts = store((s) => s.contacts);
  const contactMap = store((s) => s.contactMap);
  const lastUpdate = store((s) => s.document.lastUpdate);
  const [profiles, setProfiles] = useState<Record<string, ProfileRecord>>({});
  const [invites, setInvites] = useState<{ received: InviteRecord[]; sent: InviteRecord[] }>({ received: [], sent: [] });

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    const uids = contacts.map((c) => c.uid).filter(isIdLike);
    void Promise.all(
      uids.map((uid) =>
        getProfile(rpc, uid).then(
          ([err, profile]) => [toHex(uid), err ? null : profile] as const,
          () => [toHex(uid), null] as const,
        ),
      ),
    ).then((answers) => {
      if (!live) return;
      const next: Record<string, ProfileRecord> = {};
      for (const [hex, profile] of answers) if (profile && typeof profile === 'object') next[hex] = profile;
      setProfiles(next);
    });
    return () => {
      live = false;
    };
  }, [rpc, contacts, contactMap, lastUpdate]);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    const own = new Set(contacts.filter(isOwnIdentity).map((c) => hexOf(c.uid)).filter((h): h is string => h !== null));
    void listInvites(rpc).then(
      ([err, list]) => {
        if (live && !err && Array.isArray(list)) setInvites(splitInvites(list, own));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [rpc, contacts, lastUpdate]);

  return { profiles, invites, setInvites };
}

export function People({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const contacts = store((s) => s.contacts);
  const { profiles, invites, setInvites } = usePeopleData(store);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  // Two quick presses on one row must not send two answers.
  const answering = useRef(new Set<string>());

  const own = contacts.filter(isOwnIdentity);
  if (own.length === 0)
    return (
      <div className="people-page" data-testid="people-page">
        <p className="people-empty">{tr('people.empty.noIdentities')}</p>
      </div>
    );

  const displayName = (uidHex: string, record?: IdentityRecord) => text(profiles[uidHex]?.alias) ?? record?.name ?? '';

  const toggle = (uid: string) =>
    setCollapsed((c) => {
      const next = new Set(c);
      if (!next.delete(uid)) next.add(uid);
      return next;
    });

  const answer = async (invite: InviteRecord, accept: boolean) => {
    const rpc = store.getState().rpc;
    const hash = hexOf(invite.hash);
    const invitee = hexOf(invite.invitee);
    if (!rpc || !hash || !invitee || answering.current.has(hash)) return;
    answering.current.add(hash);
    setBusy((b) => new Set(b).add(hash));
    try {
      const hashId = Identifier.fromHex(hash);
      const [err] = accept
        ? await acceptInvite(rpc, Identifier.fromHex(invitee), hashId)
        : await editDocument(rpc, Identifier.fromHex(invitee), { hash: hashId }, { $set: { status: 'declined' } });
      if (reportRpcError(accept ? 'rpcError.acceptInvite' : 'rpcError.declineInvite', err)) return;
      if (accept) useViewStore.getState().toast.success(tr('people.invites.joined', { name: text(invite.contextName) ?? '' }));
      setInvites((i) => ({ ...i, received: i.received.filter((r) => hexOf(r.hash) !== hash) }));
    } catch (e) {
      reportRpcError(accept ? 'rpcError.acceptInvite' : 'rpcError.declineInvite', e);
    } finally {
      answering.current.delete(hash);
      setBusy((b) => {
        const next = new Set(b);
        next.delete(hash);
        return next;
      });
    }
  };

  return (
    <div className="people-page" data-testid="people-page">
      {own.map((record) => {
        const uid = hexOf(record.uid);
        if (!uid) return null;
        return (
          <IdentitySection
            key={uid}
            store={store}
            record={record}
            uid={uid}
            open={!collapsed.has(uid)}
            onToggle={() => toggle(uid)}
            profiles={profiles}
            displayName={displayName}
            received={invites.received.filter((i) => hexOf(i.luid) === uid)}
            sent={invites.sent.filter((i) => hexOf(i.luid) === uid)}
            busy={busy}
            onAnswer={(invite, accept) => void answer(invite, accept)}
            onAskSorv={(kind) => void askSorv(store, kind, Identifier.fromHex(uid))}
          />
        );
      })}
    </div>
  );
}

interface SectionProps {
  store: MainStore;
  record: IdentityRecord;
  uid: string;
  open: boolean;
  onToggle(): void;
  profiles: Readonly<Record<string, ProfileRecord>>;
  displayName(uidHex: string, record?: IdentityRecord): string;
  received: InviteRecord[];
  sent: InviteRecord[];
  busy: ReadonlySet<string>;
  onAnswer(invite: InviteRecord, accept: boolean): void;
  onAskSorv(kind: 'identity.contact' | 'identity.join'): void;
}

function Avatar({ profile, name }: { profile?: ProfileRecord; name: string }) {
  const image = profileImage(profile);
  return image ? (
    <LoadingImage hash={image} size="square100" variant="avatar" alt={name} className="people-avatar" />
  ) : (
    <MdPerson className="people-avatar people-avatar-icon" aria-hidden="true" />
  );
}

function IdentitySection(props: SectionProps) {
  const { store, record, uid, open, profiles, displayName, received, sent, busy } = props;
  const tr = useT();
  const devMode = useDevMode();
  const contactMap = store((s) => s.contactMap);
  const onlineStatus = store((s) => s.onlineStatus);
  const peerHosts = store((s) => s.peerHosts);
  const localHid = store((s) => s.localHid);
  const profile = profiles[uid];
  const name = displayName(uid, record);
  const status = text(profile?.status);
  const hosts = Array.isArray(record.hosts) ? record.hosts : [];

  // The inspector's action, named for what it opens here.
  const inspectInvite = { ...actionAttributes('app.inspect'), title: tr('people.invites.inspectTooltip'), 'aria-label': tr('people.invites.inspectTooltip') };
  const inspect = (hash: unknown) => {
    if (isIdLike(hash)) useViewStore.getState().modal.open(<DocumentInspector hash={hash} />);
  };
  const stop = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };
  const senderName = (invite: InviteRecord) => {
    const from = hexOf(invite.uid);
    if (!from) return '';
    return text(profiles[from]?.alias) ?? text(contactMap[from]?.name) ?? `${from.slice(0, 12)}...`;
  };
  const inviteeName = (invite: InviteRecord) => {
    const to = hexOf(invite.invitee);
    if (!to) return '';
    return text(contactMap[to]?.name) ?? `${to.slice(0, 12)}...`;
  };

  const contacts = (Array.isArray(record.contacts) ? record.contacts : [])
    .map((c) => hexOf(c))
    .filter((h): h is string => h !== null && contactMap[h] !== undefined)
    .map((h) => ({ hex: h, record: contactMap[h], name: displayName(h, contactMap[h]) }))
    .sort((a, b) => collator.compare(a.name, b.name));

  const openCard = (contact: IdentityRecord) => useViewStore.getState().aside.push(<UserCard user={contact} />);

  return (
    <section className="people-section" data-testid={`people-section-${uid}`}>
      <div className="people-section-header" onClick={props.onToggle} data-testid="identity-section-toggle">
        <Avatar profile={profile} name={name} />
        <div className="people-section-who">
          <div className="people-section-name-line">
            <span className="people-section-name" data-testid="identity-name">
              {name}
            </span>
            <span className="people-hosts">
              {hosts.map((h, i) => {
                const host = (h ?? {}) as { hostId?: unknown; host_id?: unknown; name?: unknown };
                const hostHex = hexOf(host.hostId ?? host.host_id);
                const state = hostState(hostHex, localHid, peerHosts);
                const hostName = text(host.name);
                const tip = hostName ? tr('people.host.statusNamed', { name: hostName, state }) : tr('people.host.status', { state });
                return <span key={hostHex ?? i} className={`host-dot ${state}`} data-testid="host-dot" data-state={state} title={tip} aria-label={tip} />;
              })}
            </span>
          </div>
          {status && (
            <div className="people-status" data-testid="identity-status">
              {status}
            </div>
          )}
        </div>
        <div className="people-section-buttons">
          <button
            type="button"
            className="icon-button"
            title={tr('people.actions.findPeople')}
            aria-label={tr('people.actions.findPeople')}
            onClick={stop(() => props.onAskSorv('identity.contact'))}
            data-testid={`people-find-${uid}`}
          >
            <MdPersonSearch aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-button"
            title={tr('people.actions.addDevice')}
            aria-label={tr('people.actions.addDevice')}
            onClick={stop(() => props.onAskSorv('identity.join'))}
            data-testid={`people-add-device-${uid}`}
          >
            <MdDevices aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-button"
            title={tr('people.actions.editProfile')}
            aria-label={tr('people.actions.editProfile')}
            onClick={stop(() => useViewStore.getState().modal.open(<ProfileEdit uid={Identifier.fromHex(uid)} />))}
            data-testid="identity-edit-profile"
          >
            <MdEdit aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-expanded={open} aria-label={name} onClick={stop(props.onToggle)} data-testid="identity-section-chevron">
            {open ? <MdExpandLess aria-hidden="true" /> : <MdExpandMore aria-hidden="true" />}
          </button>
        </div>
      </div>

      {received.map((invite) => {
        const hash = hexOf(invite.hash) ?? '';
        const pending = busy.has(hash);
        return (
          <div key={hash} className="people-invite" data-testid={`invite-item-${hash}`}>
            <div className="people-invite-what">
              <span className="people-invite-context">{text(invite.contextName) ?? ''}</span>
              <span className="people-invite-from">{tr('people.invites.from', { type: text(invite.contextType) ?? '', name: senderName(invite) })}</span>
            </div>
            <button
              type="button"
              className="primary"
              title={tr('people.invites.acceptTooltip')}
              disabled={pending}
              onClick={() => props.onAnswer(invite, true)}
              data-testid={`invite-accept-${hash}`}
            >
              <MdCheck aria-hidden="true" />
              {tr('people.invites.accept')}
            </button>
            <button
              type="button"
              title={tr('people.invites.declineTooltip')}
              disabled={pending}
              onClick={() => props.onAnswer(invite, false)}
              data-testid={`invite-decline-${hash}`}
            >
              <MdClose aria-hidden="true" />
              {tr('people.invites.decline')}
            </button>
            {devMode && (
              <button type="button" className="icon-button" {...inspectInvite} data-testid={`invite-inspect-${hash}`} onClick={() => inspect(invite.hash)}>
                <MdCode aria-hidden="true" />
              </button>
            )}
          </div>
        );
      })}

      {sent.map((invite) => {
        const hash = hexOf(invite.hash) ?? '';
        const status = text(invite.status) ?? '';
        return (
          <div key={hash} className="people-invite sent" data-testid={`sent-invite-${hash}`}>
            <div className="people-invite-what">
              <span className="people-invite-context">{text(invite.contextName) ?? ''}</span>
              <span className="people-invite-to">{tr('people.invites.to', { name: inviteeName(invite) })}</span>
            </div>
            <span className={`people-invite-status ${status}`} data-testid="sent-invite-status">
              {tr('people.invites.status', { status })}
            </span>
            {devMode && (
              <button type="button" className="icon-button" {...inspectInvite} data-testid={`invite-inspect-${hash}`} onClick={() => inspect(invite.hash)}>
                <MdCode aria-hidden="true" />
              </button>
            )}
          </div>
        );
      })}

      {open &&
        (contacts.length === 0 ? (
          <div className="people-no-contacts">
            <p>{tr('people.empty.noContacts')}</p>
            <button type="button" onClick={() => props.onAskSorv('identity.contact')} data-testid={`people-find-empty-${uid}`}>
              <MdPersonAdd aria-hidden="true" />
              {tr('people.empty.findPeople')}
            </button>
          </div>
        ) : (
          <ul className="people-contacts">
            {contacts.map((c) => (
              <li
                key={c.hex}
                className="people-contact"
                role="button"
                tabIndex={0}
                data-testid={`contact-${c.record.name ?? ''}`}
                onClick={() => openCard(c.record)}
                onKeyDown={(e: KeyboardEvent) => {
                  if (e.key === 'Enter') openCard(c.record);
                }}
              >
                <span className={onlineStatus[c.hex] ? 'online-dot online' : 'online-dot'} data-online={onlineStatus[c.hex] ? 'true' : 'false'} />
                <Avatar profile={profiles[c.hex]} name={c.name} />
                <span className="people-contact-name">{c.name}</span>
                {text(profiles[c.hex]?.status) && <span className="people-status">{text(profiles[c.hex]?.status)}</span>}
              </li>
            ))}
          </ul>
        ))}
    </section>
  );
}
