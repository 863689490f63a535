// Inviting contacts to a document with members: each invitation is a
// document shared with the invitee, who accepts or declines it.
import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdPersonAdd, MdSearch } from 'react-icons/md';
import { t, useT } from '../i18n';
import { createInvite } from '../invite';
import { binEquals, toHex, type Identifier } from '../rpc/identifier';
import { useMainStore, type IdentityRecord } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { LoadingImage } from './loading-image';
import { reportRpcError } from './toast';
import './members-panel.css';

export interface InviteModalProps {
  contextType: string;
  contextHash: Identifier;
  contextName: string;
  existingMembers: readonly (Identifier | Uint8Array)[];
  onInviteSent?: () => void;
}

export function InviteModal({ contextType, contextHash, contextName, existingMembers, onInviteSent }: InviteModalProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contacts = useMainStore((s) => s.contacts);
  const onlineStatus = useMainStore((s) => s.onlineStatus);
  const modal = useViewStore((s) => s.modal);
  const toast = useViewStore((s) => s.toast);
  const [filter, setFilter] = useState('');
  // Both live as long as the dialog: reopening it offers everyone again.
  const [sending, setSending] = useState<ReadonlySet<string>>(new Set());
  const [sent, setSent] = useState<ReadonlySet<string>>(new Set());
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => search.current?.focus(), []);

  const members = new Set(existingMembers.map((m) => toHex(m)));
  const needle = filter.toLowerCase();
  const candidates = contacts.filter((c) => {
    if (identity && binEquals(identity.uid, c.uid)) return false;
    if (members.has(toHex(c.uid))) return false;
    return filter === '' || (typeof c.name === 'string' && c.name.toLowerCase().includes(needle));
  });

  const invite = async (contact: IdentityRecord) => {
    if (!rpc || !identity) return;
    const hex = toHex(contact.uid);
    setSending((s) => new Set(s).add(hex));
    const err = await createInvite(rpc, identity.uid, contact.uid, { type: contextType, hash: contextHash, name: contextName });
    if (!reportRpcError('rpcError.sendInvite', err)) {
      setSent((s) => new Set(s).add(hex));
      toast.success(t('members.inviteSent', { name: contact.name || `${hex.slice(0, 8)}...` }));
      onInviteSent?.();
    }
    setSending((s) => {
      const next = new Set(s);
      next.delete(hex);
      return next;
    });
  };

  return (
    <section className="invite-modal" data-testid="invite-modal">
      <header className="invite-modal-header">
        <div>
          <h2>{tr('invite.modal.title', { name: contextName })}</h2>
          <div className="members-panel-count">{tr('invite.modal.subtitle')}</div>
        </div>
      </header>
      <label className="invite-modal-search">
        <MdSearch aria-hidden="true" />
        <input
          ref={search}
          type="text"
          data-testid="invite-search-input"
          placeholder={tr('invite.modal.filterPlaceholder')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </label>
      <ul className="invite-modal-list" data-testid="invite-contact-list">
        {candidates.length === 0 ? (
          <li className="members-panel-empty">{tr(filter !== '' ? 'invite.modal.noMatches' : 'invite.modal.noContacts')}</li>
        ) : (
          candidates.map((c) => {
            const hex = toHex(c.uid);
            const short = hex.slice(0, 8);
            const busy = sending.has(hex);
            return (
              <li key={hex} className="invite-modal-row" data-testid={`invite-contact-${short}`}>
                <LoadingImage hash={null} fallback="avatar" alt="" />
                <span className="invite-modal-name">
                  <span>
                    {c.name}
                    {onlineStatus[hex] && <span className="online-dot" aria-label={tr('members.online')} />}
                  </span>
                  <span className="invite-modal-uid">{`${hex.slice(0, 12)}...`}</span>
                </span>
                {sent.has(hex) ? (
                  <span className="invite-modal-sent" data-testid={`invite-sent-${short}`}>
                    <MdCheck aria-hidden="true" />
                    {tr('invite.modal.sent')}
                  </span>
                ) : (
                  <button type="button" data-testid={`invite-send-${short}`} disabled={busy} onClick={() => void invite(c)}>
                    <MdPersonAdd aria-hidden="true" />
                    {tr(busy ? 'invite.modal.sending' : 'members.invite')}
                  </button>
                )}
              </li>
            );
          })
        )}
      </ul>
      <footer>
        <button type="button" className="primary" data-testid="invite-done" onClick={() => modal.pop()}>
          {tr('common.done')}
        </button>
      </footer>
    </section>
  );
}
