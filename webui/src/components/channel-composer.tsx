// The modal form that creates a video channel or edits one. A new channel
// carries its whole permission model: its creator owns it and is its first
// admin, admins edit it and manage its members, members post videos and a
// post belongs to its author.
import { useState } from 'react';
import { ensureCard } from '../features/cards/api';
import { addDocument, saveDocument } from '../features/documents/api';
import { useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import { DEFAULT_SELECTION, selectionFromShare, shareFromSelection, type ShareSelection } from '../sharing';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import type { AddedFile } from './file-input';
import { FileInput } from './file-input';
import { IdentitySelector } from './identity-selector';
import { ShareControl } from './share-control';
import { reportRpcError } from './toast';
import './channels.css';

export const CHANNEL_NAME_MAX = 100;
export const CHANNEL_DESCRIPTION_MAX = 500;

/** A stored picture of a channel or post. */
export interface FileRef {
  hash: Identifier | Uint8Array;
  name?: string;
  type?: string;
  [field: string]: unknown;
}

export interface ChannelDoc {
  hash?: Identifier;
  uid?: Identifier | Uint8Array;
  name?: string;
  description?: string;
  avatar?: FileRef;
  banner?: FileRef;
  members?: { userId: Identifier | Uint8Array; role?: string; [field: string]: unknown }[];
  share?: unknown;
  write?: Record<string, unknown>;
  createdAt?: number;
  [field: string]: unknown;
}

/** The write rules of a new channel; the key order is part of the signed document. */
export function channelRules(): Record<string, unknown> {
  const admin = () => ({ role: 'admin' });
  return {
    '*': ['uid', admin()],
    $delete: ['uid', admin()],
    uid: 'uid',
    write: 'uid',
    members: { allow: admin(), add: admin(), remove: admin() },
    $child: { videoPost: { $create: ['uid', admin(), { role: 'member' }], '*': '^uid', $delete: ['^uid', admin()] } },
  };
}

const fileRef = (f: AddedFile): FileRef => ({ hash: f.hash, name: f.name, type: f.type });
const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : 'Unknown');

export function ChannelComposer({ channel }: { channel?: ChannelDoc }) {
  const tr = useT();
  const editing = channel !== undefined;
  const [name, setName] = useState(channel?.name ?? '');
  const [description, setDescription] = useState(channel?.description ?? '');
  const [avatar, setAvatar] = useState<FileRef | null>(null);
  const [banner, setBanner] = useState<FileRef | null>(null);
  const [sharing, setSharing] = useState<ShareSelection>(() => (channel ? selectionFromShare(channel.share) : { ...DEFAULT_SELECTION, users: [] }));
  const [submitting, setSubmitting] = useState(false);
  const [uploads, setUploads] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const uploading = uploads > 0;
  const counting = (on: boolean) => setUploads((n) => Math.max(0, n + (on ? 1 : -1)));

  const submit = async () => {
    setError(null);
    const trimmedName = name.trim();
    const trimmedDescription = description.trim();
    if (!trimmedName || !trimmedDescription) return setError(tr('channel.composer.error.required'));
    const { identity, rpc } = useMainStore.getState();
    if (!identity) return setError(tr(editing ? 'channel.composer.error.notLoggedInEdit' : 'channel.composer.error.notLoggedInCreate'));
    if (!rpc) return setError(tr('channel.composer.error.notConnected'));
    setSubmitting(true);
    try {
      const content: Record<string, unknown> = { name: trimmedName, description: trimmedDescription };
      const avatarRef = avatar ?? channel?.avatar;
      const bannerRef = banner ?? channel?.banner;
      if (avatarRef) content.avatar = avatarRef;
      if (bannerRef) content.banner = bannerRef;
      if (channel?.hash) {
        if (channel.members) content.members = channel.members;
        content.share = shareFromSelection(sharing);
        const [err, result] = await saveDocument(rpc, identity.uid, channel.hash, content);
        if (reportRpcError('rpcError.updateChannel', err)) return;
        await ensureCard(rpc, identity.uid, channel.hash);
        console.log('Channel updated:', result);
      } else {
        const doc = {
          uid: identity.uid,
          ...content,
          members: [{ userId: identity.uid, role: 'admin' }],
          share: shareFromSelection(sharing),
          write: channelRules(),
        };
        const [err, added] = await addDocument(rpc, identity.uid, 'channel', doc);
        if (reportRpcError('rpcError.createChannel', err)) return;
        const hash: unknown = added;
        if (hash instanceof Identifier || hash instanceof Uint8Array) await ensureCard(rpc, identity.uid, hash);
        console.log('Channel created:', added);
      }
      useViewStore.getState().modal.pop();
    } catch (e) {
      console.error('Error submitting channel:', e);
      useViewStore.getState().toast.error(tr(editing ? 'channel.composer.error.updateFailed' : 'channel.composer.error.createFailed', { error: messageOf(e) }), e);
    } finally {
      setSubmitting(false);
    }
  };

  const label = uploading
    ? 'channel.composer.uploading'
    : submitting
      ? editing
        ? 'channel.composer.updating'
        : 'channel.composer.creating'
      : editing
        ? 'channel.composer.submitUpdate'
        : 'channel.composer.submitCreate';

  return (
    <div className="channel-composer" data-testid="channel-composer">
      <h2>{tr(editing ? 'channel.composer.titleEdit' : 'channel.composer.titleCreate')}</h2>
      {error !== null && (
        <div className="form-error" role="alert" data-testid="channel-composer-error">
          {error}
        </div>
      )}
      <label>
        {tr('channel.composer.name')}
        <input
          type="text"
          data-testid="channel-name-input"
          placeholder={tr('channel.composer.namePlaceholder')}
          maxLength={CHANNEL_NAME_MAX}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label>
        {tr('channel.composer.description')}
        <textarea
          rows={3}
          data-testid="channel-description-input"
          placeholder={tr('channel.composer.descriptionPlaceholder')}
          maxLength={CHANNEL_DESCRIPTION_MAX}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <div className="channel-composer-images">
        <div>
          <div>{tr('channel.composer.avatar')}</div>
          <FileInput testId="channel-avatar-input" defaultValue={channel?.avatar?.hash} addFile={(f) => setAvatar(fileRef(f))} onUploadingChange={counting} />
        </div>
        <div>
          <div>{tr('channel.composer.banner')}</div>
          <FileInput testId="channel-banner-input" defaultValue={channel?.banner?.hash} addFile={(f) => setBanner(fileRef(f))} onUploadingChange={counting} />
        </div>
      </div>
      <IdentitySelector
        label={tr('channel.composer.owner')}
        value={sharing.ownerIdentity ?? null}
        disabled={submitting}
        onChange={(choice) => setSharing((s) => ({ ...s, ownerIdentity: choice?.uid }))}
      />
      <div className="channel-composer-sharing">
        <div>{tr('channel.composer.sharing')}</div>
        <ShareControl value={sharing} onChange={setSharing} disabled={submitting} />
      </div>
      <div className="form-buttons">
        <button type="button" data-action="form.cancel" data-testid="channel-cancel-button" disabled={submitting} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button
          type="button"
          data-action="form.submit"
          data-testid="channel-submit-button"
          disabled={!name.trim() || !description.trim() || submitting || uploading}
          onClick={() => void submit()}
        >
          {tr(label)}
        </button>
      </div>
    </div>
  );
}
