// The modal form that creates a discussion, its founder its only admin,
// with invitations for chosen contacts; or edits a discussion's name and
// description.
import { useEffect, useState } from 'react';
import { addDocument, editDocument } from '../features/documents/api';
import { getProfile } from '../features/profiles/api';
import { useT } from '../i18n';
import { createInvite } from '../invite';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { ContactPicker } from './contact-picker';
import { reportRpcError } from './toast';

export const NAME_MAX = 128;
export const DESCRIPTION_MAX = 1024;

export interface EditedDiscussion {
  hash: Identifier | Uint8Array;
  name?: string;
  description?: string;
}

/** The rules of a new discussion: admins run it, members write messages, a message is its author's. */
export function discussionRules(): Record<string, unknown> {
  const admin = { role: 'admin' };
  return {
    '*': ['^uid', admin],
    uid: 'uid',
    $delete: ['^uid', admin],
    members: { allow: admin, add: admin, remove: admin },
    settings: admin,
    $child: { comment: { $create: [admin, { role: 'member' }], '*': 'uid', $delete: ['uid', '^uid', admin] } },
  };
}

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);

export function DiscussionComposer({ discussion, onSaved }: { discussion?: EditedDiscussion; onSaved?(): void }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const pop = useViewStore((s) => s.modal.pop);
  const toast = useViewStore((s) => s.toast);
  const editing = discussion !== undefined;
  const [name, setName] = useState(discussion?.name ?? '');
  const [description, setDescription] = useState(discussion?.description ?? '');
  const [picked, setPicked] = useState<string[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const editedHash = discussion ? toHex(discussion.hash) : null;
  useEffect(() => {
    if (!discussion) return;
    setName(discussion.name ?? '');
    setDescription(discussion.description ?? '');
    // Only a different discussion starts the texts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editedHash]);

  const toggle = (uid: string) => setPicked((p) => (p.includes(uid) ? p.filter((u) => u !== uid) : [...p, uid]));

  const submit = async () => {
    setError(null);
    const trimmedName = name.trim();
    const trimmedDescription = description.trim();
    if (!trimmedName) return setError(tr('discussion.composer.nameRequired'));
    if (!identity) return setError(tr(editing ? 'discussion.composer.loginToEdit' : 'discussion.composer.loginToCreate'));
    if (!rpc) return setError(tr('discussion.composer.notConnected'));
    setSubmitting(true);
    try {
      const texts: Record<string, unknown> = { name: trimmedName };
      if (trimmedDescription) texts.description = trimmedDescription;
      if (discussion) {
        const [err] = await editDocument(rpc, identity.uid, { hash: discussion.hash }, { $set: texts });
        if (reportRpcError('rpcError.updateDiscussion', err)) return;
      } else {
        const [profileErr, profile] = await getProfile(rpc, identity.uid);
        const member: Record<string, unknown> = { userId: identity.uid, role: 'admin' };
        if (!profileErr && profile && isId(profile.hash)) member.profileHash = profile.hash;
        const content = {
          ...texts,
          members: [member],
          settings: { allowAttachments: true, allowImages: true, allowVideos: true, maxMessageLength: 8192 },
          share: { self: true },
          write: discussionRules(),
        };
        const [err, added] = await addDocument(rpc, identity.uid, 'discussion', content);
        if (reportRpcError('rpcError.createDiscussion', err)) return;
        // The answer is the new discussion's hash.
        const answer: unknown = added;
        const hash = isId(answer) ? answer : null;
        if (picked.length > 0 && hash) {
          const failed: string[] = [];
          let invited = 0;
          for (const uid of picked) {
            const inviteErr = await createInvite(rpc, identity.uid, Identifier.fromHex(uid), { type: 'discussion', hash, name: trimmedName });
            if (inviteErr) failed.push(contactMap[uid]?.name || uid.slice(0, 8));
            else invited++;
          }
          if (failed.length > 0) toast.error(tr('discussion.composer.inviteFailed', { names: failed.join(', ') }));
          else if (invited > 0) toast.success(tr('discussion.composer.invited', { count: invited }));
        }
      }
      onSaved?.();
      pop();
    } catch (e) {
      console.error('Error submitting discussion:', e);
      const message = e instanceof Error && e.message ? e.message : tr('common.unknown');
      toast.error(tr(editing ? 'discussion.composer.updateFailed' : 'discussion.composer.createFailed', { error: message }), e);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="discussion-composer" data-testid="discussion-composer">
      <h2>{tr(editing ? 'discussion.composer.editTitle' : 'discussion.composer.createTitle')}</h2>
      {error !== null && (
        <div className="form-error" role="alert">
          {error}
        </div>
      )}
      <label>
        {tr('discussion.composer.nameLabel')}
        <input
          type="text"
          data-testid="discussion-name-input"
          placeholder={tr('discussion.composer.namePlaceholder')}
          maxLength={NAME_MAX}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label>
        {tr('discussion.composer.descriptionLabel')}
        <textarea
          rows={3}
          data-testid="discussion-description-input"
          placeholder={tr('discussion.composer.descriptionPlaceholder')}
          maxLength={DESCRIPTION_MAX}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      {!editing && (
        <div className="discussion-invite">
          <div>
            {tr('discussion.composer.inviteLabel')}
            {picked.length > 0 && ' ' + tr('discussion.composer.inviteSelected', { count: picked.length })}
          </div>
          <ContactPicker selected={new Set(picked)} onToggle={toggle} />
        </div>
      )}
      <div className="form-buttons">
        <button type="button" data-testid="discussion-cancel-button" disabled={submitting} onClick={() => pop()}>
          {tr('common.cancel')}
        </button>
        <button type="button" data-testid="discussion-submit-button" disabled={submitting || !name.trim()} onClick={() => void submit()}>
          {tr(
            submitting
              ? editing
                ? 'discussion.composer.updating'
                : 'discussion.composer.creating'
              : editing
                ? 'discussion.composer.updateButton'
                : 'discussion.composer.createButton',
          )}
        </button>
      </div>
    </div>
  );
}
