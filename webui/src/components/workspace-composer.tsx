// The dialog that creates a workspace, its creator the only owner, and
// invites the chosen contacts into it; or edits a workspace's name,
// description and avatar.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { actionAttributes } from '../actions';
import { addDocument, editDocument } from '../features/documents/api';
import { getProfile } from '../features/profiles/api';
import type { WorkspaceRecord } from '../features/workspaces/api';
import { useT } from '../i18n';
import { createInvite } from '../invite';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { workspaceWriteRules } from '../workspace-rules';
import { ContactPicker } from './contact-picker';
import { FileInput, type AddedFile } from './file-input';
import { reportRpcError } from './toast';
import './workspace.css';

export const NAME_MAX = 128;
export const DESCRIPTION_MAX = 1024;

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
const avatarHash = (v: unknown) => (typeof v === 'object' && v !== null && isId((v as { hash?: unknown }).hash) ? (v as { hash: Identifier }).hash : null);

export function WorkspaceComposer({ workspace, onSaved }: { workspace?: WorkspaceRecord; onSaved?(): void }) {
  const tr = useT();
  const isEditMode = workspace !== undefined;
  const [name, setName] = useState(textOf(workspace?.name));
  const [description, setDescription] = useState(textOf(workspace?.description));
  const [avatar, setAvatar] = useState<AddedFile | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [uploads, setUploads] = useState(0);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!workspace) return;
    setName(textOf(workspace.name));
    setDescription(textOf(workspace.description));
  }, [workspace]);

  const toggle = (uid: string) => setPicked((p) => (p.includes(uid) ? p.filter((u) => u !== uid) : [...p, uid]));

  const submit = async () => {
    setError(null);
    const { rpc, identity, contactMap } = useMainStore.getState();
    const toast = useViewStore.getState().toast;
    const trimmedName = name.trim();
    const trimmedDescription = description.trim();
    if (!trimmedName) return setError(tr('workspace.composer.nameRequired'));
    if (!identity) return setError(tr('workspace.composer.loginRequired'));
    if (!rpc) return setError(tr('workspace.composer.notConnected'));
    setSubmitting(true);
    try {
      const fields: Record<string, unknown> = { name: trimmedName };
      if (trimmedDescription) fields.description = trimmedDescription;
      if (avatar) fields.avatar = { hash: avatar.hash, name: avatar.name, type: avatar.type };
      if (workspace) {
        const update: Record<string, unknown> = { $set: fields };
        // Emptying the field removes the description; leaving it out would keep the old one.
        if (!trimmedDescription && textOf(workspace.description) !== '') update.$unset = { description: '' };
        const [err] = await editDocument(rpc, identity.uid, { hash: workspace.hash }, update);
        if (reportRpcError('rpcError.updateWorkspace', err)) return;
      } else {
        const [profileErr, profile] = await getProfile(rpc, identity.uid);
        const owner: Record<string, unknown> = { userId: identity.uid, role: 'owner' };
        if (!profileErr && profile && isId(profile.hash)) owner.profileHash = profile.hash;
        const content = { ...fields, members: [owner], share: { self: true }, write: workspaceWriteRules() };
        const [err, added] = await addDocument(rpc, identity.uid, 'workspace', content);
        if (reportRpcError('rpcError.createWorkspace', err)) return;
        // The answer is the new workspace's hash.
        const answer: unknown = added;
        const hash = isId(answer) ? answer : null;
        if (picked.length > 0 && hash) {
          const failed: string[] = [];
          let sent = 0;
          for (const uid of picked) {
            const inviteErr = await createInvite(rpc, identity.uid, Identifier.fromHex(uid), { type: 'workspace', hash, name: trimmedName });
            if (inviteErr) failed.push(contactMap[uid]?.name || uid.slice(0, 8));
            else sent++;
          }
          if (failed.length > 0) toast.error(tr('workspace.composer.inviteFailed', { names: failed.join(', ') }));
          else if (sent > 0) toast.success(tr('workspace.composer.invited', { count: sent }));
        }
      }
      onSaved?.();
      useViewStore.getState().modal.pop();
    } catch (e) {
      console.error('Error submitting workspace:', e);
      const message = e instanceof Error && e.message ? e.message : tr('common.unknown');
      toast.error(tr(isEditMode ? 'workspace.composer.updateFailed' : 'workspace.composer.createFailed', { error: message }), e);
    } finally {
      setSubmitting(false);
    }
  };

  const uploading = uploads > 0;
  const submitText = uploading
    ? 'workspace.composer.uploading'
    : submitting
      ? isEditMode
        ? 'workspace.composer.updating'
        : 'workspace.composer.creating'
      : isEditMode
        ? 'workspace.composer.submitUpdate'
        : 'workspace.composer.submitCreate';

  // Enter in the name, or the submit action's Ctrl+Enter anywhere, submits as the button does.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Enter' || submitting || uploading) return;
    const inName = (e.target as HTMLElement).dataset.testid === 'workspace-name-input';
    if (!inName && !e.ctrlKey) return;
    e.preventDefault();
    void submit();
  };

  return (
    <div className="workspace-dialog" data-testid="workspace-composer" onKeyDown={onKeyDown}>
      <h2>{tr(isEditMode ? 'workspace.composer.editTitle' : 'workspace.composer.createTitle')}</h2>
      {error !== null && (
        <div className="workspace-dialog-error" role="alert" data-testid="workspace-composer-error">
          {error}
        </div>
      )}
      <label className="workspace-field">
        {tr('workspace.composer.nameLabel')}
        <input
          type="text"
          data-testid="workspace-name-input"
          placeholder={tr('workspace.composer.namePlaceholder')}
          maxLength={NAME_MAX}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label className="workspace-field">
        {tr('workspace.composer.descriptionLabel')}
        <textarea
          rows={3}
          data-testid="workspace-description-input"
          placeholder={tr('workspace.composer.descriptionPlaceholder')}
          maxLength={DESCRIPTION_MAX}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <div className="workspace-field">
        {tr('workspace.composer.avatarLabel')}
        <FileInput
          testId="workspace-avatar-input"
          defaultValue={avatarHash(workspace?.avatar)}
          addFile={setAvatar}
          onUploadingChange={(on) => setUploads((n) => Math.max(0, n + (on ? 1 : -1)))}
        />
      </div>
      {!isEditMode && (
        <div className="workspace-field">
          <div>
            {tr('workspace.composer.inviteLabel')}
            {picked.length > 0 && ' ' + tr('workspace.composer.inviteSelected', { count: picked.length })}
          </div>
          <ContactPicker selected={new Set(picked)} onToggle={toggle} />
        </div>
      )}
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} disabled={submitting} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button
          type="button"
          className="primary"
          {...actionAttributes('form.submit')}
          data-testid="workspace-submit-button"
          disabled={!name.trim() || submitting || uploading}
          onClick={() => void submit()}
        >
          {tr(submitText)}
        </button>
      </div>
    </div>
  );
}

