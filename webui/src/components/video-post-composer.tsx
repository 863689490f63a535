// The modal form that creates a video post under a channel or edits one:
// title, description, the video, an optional banner and tags. A new post
// gets its comment discussion right away, so viewers can comment on it.
import { MdImage, MdMovie, MdTv } from 'react-icons/md';
import type { IconType } from 'react-icons';
import { useEffect, useState, type KeyboardEvent } from 'react';
import { ensureCard } from '../features/cards/api';
import { listChannels, CHANNEL_CHOICES } from '../features/channels/api';
import { addDocument, saveDocument } from '../features/documents/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { UploadProvider, useUploadFinish } from '../upload/upload-provider';
import type { ChannelDoc, FileRef } from './channel-composer';
import { UploadButton } from './upload-button';
import { reportRpcError } from './toast';
import './channels.css';

export const TITLE_MAX = 256;
export const DESCRIPTION_MAX = 8192;
export const TAG_MAX = 64;
/** The discussion type's limit on names. */
export const DISCUSSION_NAME_MAX = 128;

export interface VideoPostDoc {
  hash?: Identifier;
  uid?: Identifier | Uint8Array;
  parent?: Identifier | Uint8Array;
  title?: string;
  description?: string;
  videoFile?: FileRef & { duration?: number; resolution?: string };
  bannerImage?: FileRef;
  tags?: string[];
  share?: unknown;
  createdAt?: number;
  [field: string]: unknown;
}

/** A file as the form holds it: the stored map as loaded, its hash as hex. */
export type HeldFile = Record<string, unknown> & { hash: string; name?: string; type?: string };

const held = (ref: FileRef | undefined): HeldFile | null => (ref && ref.hash ? { ...ref, hash: toHex(ref.hash) } : null);
const stored = (file: HeldFile): Record<string, unknown> => ({ ...file, hash: Identifier.fromHex(file.hash) });

/** The tags after adding `text`: trimmed, not empty, not already there. */
export function withTag(tags: readonly string[], text: string): string[] {
  const tag = text.trim();
  return tag && !tags.includes(tag) ? [...tags, tag] : [...tags];
}

/** The rules for the discussion documents under a new post: its author creates the one discussion. */
export const POST_RULES = () => ({ $child: { discussion: { $create: 'uid', '*': '^uid', $delete: '^uid' } } });

/** The comment discussion of a new post: everyone comments, a comment is its author's. */
export function postDiscussion(title: string, post: Identifier | Uint8Array, uid: Identifier | Uint8Array): Record<string, unknown> {
  return {
    name: title.slice(0, DISCUSSION_NAME_MAX),
    parent: post,
    members: [{ userId: uid, role: 'admin' }],
    share: { ref: 'parent' },
    write: { $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } },
  };
}

export interface SubmitState {
  title: string;
  description: string;
  hasVideo: boolean;
  hasChannel: boolean;
  signedIn: boolean;
  connected: boolean;
  editing: boolean;
}

/** The first thing that keeps the form from being sent, as a message key; null when it can go. */
export function videoPostProblem(s: SubmitState): string | null {
  if (!s.title.trim() || !s.description.trim() || !s.hasVideo) return 'video.composer.error.required';
  if (!s.hasChannel) return 'video.composer.error.noChannel';
  if (!s.signedIn) return s.editing ? 'video.composer.error.notLoggedInEdit' : 'video.composer.error.notLoggedInCreate';
  if (!s.connected) return 'video.composer.error.notConnected';
  return null;
}

const isHash = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : 'Unknown');

export interface VideoPostComposerProps {
  channel?: ChannelDoc;
  videoPost?: VideoPostDoc;
}

export function VideoPostComposer({ channel, videoPost }: VideoPostComposerProps) {
  const tr = useT();
  const editing = videoPost !== undefined;
  const [title, setTitle] = useState(videoPost?.title ?? '');
  const [description, setDescription] = useState(videoPost?.description ?? '');
  const [videoFile, setVideoFile] = useState<HeldFile | null>(() => held(videoPost?.videoFile));
  const [bannerImage, setBannerImage] = useState<HeldFile | null>(() => held(videoPost?.bannerImage));
  const [tags, setTags] = useState<string[]>(() => (Array.isArray(videoPost?.tags) ? [...videoPost.tags] : []));
  const [tag, setTag] = useState('');
  const [selected, setSelected] = useState<ChannelDoc | null>(channel ?? null);
  const [channels, setChannels] = useState<ChannelDoc[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const parentHex = videoPost?.parent ? toHex(videoPost.parent) : null;
  useEffect(() => {
    const rpc = useMainStore.getState().rpc;
    if (!rpc) return;
    let live = true;
    listChannels(rpc, { ...CHANNEL_CHOICES }).then(
      ([err, rows]) => {
        if (!live) return;
        if (err) return console.error('Error loading channels:', err);
        const list = Array.isArray(rows) ? (rows as ChannelDoc[]) : [];
        setChannels(list);
        if (parentHex && !channel) setSelected(list.find((c) => c.hash && toHex(c.hash) === parentHex) ?? null);
      },
      (e) => console.error('Error loading channels:', e),
    );
    return () => {
      live = false;
    };
  }, [parentHex, channel]);

  const addTag = () => {
    setTags((t) => withTag(t, tag));
    setTag('');
  };
  const onTagKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addTag();
  };

  const submit = async () => {
    setError(null);
    const trimmedTitle = title.trim();
    const trimmedDescription = description.trim();
    const { identity, rpc } = useMainStore.getState();
    const problem = videoPostProblem({
      title,
      description,
      hasVideo: videoFile !== null,
      hasChannel: !!selected?.hash,
      signedIn: !!identity,
      connected: !!rpc,
      editing,
    });
    if (problem) return setError(tr(problem));
    if (!videoFile || !selected?.hash || !identity || !rpc) return;
    setSubmitting(true);
    try {
      const content: Record<string, unknown> = { title: trimmedTitle, description: trimmedDescription, videoFile: stored(videoFile) };
      if (bannerImage) content.bannerImage = stored(bannerImage);
      if (tags.length > 0) content.tags = tags;
      if (videoPost?.hash) {
        const [err, result] = await saveDocument(rpc, identity.uid, videoPost.hash, { ...content, parent: selected.hash });
        if (reportRpcError('rpcError.updateVideoPost', err)) return;
        await ensureCard(rpc, identity.uid, videoPost.hash);
        console.log('Video post updated:', result);
      } else {
        const doc = { ...content, parent: selected.hash, share: { ref: 'parent' }, write: POST_RULES() };
        const [err, added] = await addDocument(rpc, identity.uid, 'videoPost', doc);
        if (reportRpcError('rpcError.createVideoPost', err)) return;
        const hash: unknown = added;
        if (isHash(hash)) {
          const [discussionErr] = await addDocument(rpc, identity.uid, 'discussion', postDiscussion(trimmedTitle, hash, identity.uid));
          reportRpcError('rpcError.createDiscussion', discussionErr);
          await ensureCard(rpc, identity.uid, hash);
        }
        console.log('Video post created:', added);
      }
      useViewStore.getState().modal.pop();
    } catch (e) {
      console.error('Error submitting video post:', e);
      useViewStore.getState().toast.error(tr(editing ? 'video.composer.error.updateFailed' : 'video.composer.error.createFailed', { error: messageOf(e) }), e);
    } finally {
      setSubmitting(false);
    }
  };

  const ready = title.trim() !== '' && description.trim() !== '' && videoFile !== null;
  const label = submitting
    ? editing
      ? 'video.composer.updating'
      : 'video.composer.creating'
    : editing
      ? 'video.composer.submitUpdate'
      : 'video.composer.submitCreate';

  return (
    <div className="video-post-composer" data-testid="video-post-composer">
      <h2>{tr(editing ? 'video.composer.titleEdit' : 'video.composer.titleCreate')}</h2>
      {error !== null && (
        <div className="form-error" role="alert" data-testid="video-composer-error">
          {error}
        </div>
      )}
      <label>
        {tr('video.composer.videoTitle')}
        <input
          type="text"
          data-testid="video-title-input"
          placeholder={tr('video.composer.videoTitlePlaceholder')}
          maxLength={TITLE_MAX}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
      </label>
      <label>
        {tr('video.composer.description')}
        <textarea
          rows={4}
          data-testid="video-description-input"
          placeholder={tr('video.composer.descriptionPlaceholder')}
          maxLength={DESCRIPTION_MAX}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <label>
        {tr('video.composer.channel')}
        {channel ? (
          <div className="video-composer-channel">
            <MdTv aria-hidden="true" /> {channel.name ?? ''}
          </div>
        ) : (
          <select
            data-testid="video-channel-select"
            value={selected?.hash ? toHex(selected.hash) : ''}
            onChange={(e) => setSelected(channels.find((c) => c.hash && toHex(c.hash) === e.target.value) ?? null)}
          >
            <option value="">{tr('video.composer.channelSelect')}</option>
            {channels.map((c) =>
              c.hash ? (
                <option key={toHex(c.hash)} value={toHex(c.hash)}>
                  {c.name ?? ''}
                </option>
              ) : null,
            )}
          </select>
        )}
      </label>
      <div>{tr('video.composer.videoFile')}</div>
      <UploadProvider>
        <FileArea
          kind="video/"
          icon={MdMovie}
          file={videoFile}
          onFile={setVideoFile}
          removeTestId="video-file-remove"
          dropText={tr('video.composer.dropVideo')}
          hint={tr('video.composer.videoFormats', { formats: 'MP4, WebM, AVI, MOV' })}
          testId="video-file-area"
        />
      </UploadProvider>
      <div>{tr('video.composer.banner')}</div>
      <UploadProvider>
        <FileArea
          kind="image/"
          icon={MdImage}
          file={bannerImage}
          onFile={setBannerImage}
          removeTestId="video-banner-remove"
          dropText={tr('video.composer.dropBanner')}
          hint={tr('video.composer.imageFormats', { formats: 'JPG, PNG, WebP' })}
          camera
          testId="video-banner-area"
        />
      </UploadProvider>
      <div>{tr('video.composer.tags')}</div>
      <div className="video-composer-tags">
        <input
          type="text"
          data-testid="video-tag-input"
          placeholder={tr('video.composer.tagPlaceholder')}
          maxLength={TAG_MAX}
          value={tag}
          onChange={(e) => setTag(e.target.value)}
          onKeyDown={onTagKey}
        />
        <button type="button" data-testid="video-tag-add" onClick={addTag}>
          {tr('common.add')}
        </button>
        <div className="video-composer-chips">
          {tags.map((t) => (
            <span key={t} className="video-composer-chip" data-testid="video-tag">
              {t}
              <button type="button" data-testid="video-tag-remove" onClick={() => setTags((all) => all.filter((x) => x !== t))}>
                ×
              </button>
            </span>
          ))}
        </div>
      </div>
      <div className="form-buttons">
        <button type="button" data-action="form.cancel" data-testid="video-cancel-button" onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button type="button" data-action="form.submit" data-testid="video-submit-button" disabled={submitting || !ready} onClick={() => void submit()}>
          {tr(label)}
        </button>
      </div>
    </div>
  );
}

interface FileAreaProps {
  /** The start of the types the area takes. */
  kind: string;
  icon: IconType;
  file: HeldFile | null;
  onFile(file: HeldFile | null): void;
  removeTestId: string;
  dropText: string;
  hint: string;
  camera?: boolean;
  testId: string;
}

/** One upload area: files of its kind finished in its own context become its file; others are let go. */
function FileArea({ kind, icon: Icon, file, onFile, removeTestId, dropText, hint, camera, testId }: FileAreaProps) {
  const tr = useT();
  useUploadFinish((e) => {
    const record = e.uploadResponse.data;
    if (typeof record.type === 'string' && record.type.startsWith(kind)) onFile({ hash: record.hash, name: record.name, type: record.type });
  });
  return (
    <div className="video-composer-drop" data-testid={testId}>
      <Icon aria-hidden="true" />
      {file ? (
        <>
          <span data-testid={`${testId}-name`}>{file.name ?? ''}</span>
          <button type="button" data-testid={removeTestId} onClick={() => onFile(null)}>
            {tr('common.remove')}
          </button>
        </>
      ) : (
        <>
          <span>{dropText}</span>
          <UploadButton multiple={false} camera={camera} filters={kind === 'image/' ? ['jpg', 'jpeg', 'png', 'webp'] : undefined}>
            {tr('video.composer.browse')}
          </UploadButton>
          <small>{hint}</small>
        </>
      )}
    </div>
  );
}
