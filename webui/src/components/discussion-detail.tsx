// One discussion: its header and menu, the messages around the user's read
// position in a moving window with a "new messages" divider, and, for
// members, the message box with its attachments.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { MdAttachFile, MdChat, MdClose, MdDeleteOutline, MdEdit, MdInfoOutline, MdMoreVert, MdSend } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { discussionRights, offersLeaveItem } from '../discussion-rights';
import type { CommentRow } from '../features/comments/api';
import { getDiscussion, leaveDiscussion, type DiscussionRecord } from '../features/discussions/api';
import { addDocument, deleteDocument, editDocument } from '../features/documents/api';
import { getReadCursor, markReadCursor } from '../features/read-cursors/api';
import { currentTag, t, useLanguage, useT } from '../i18n';
import { useParentWorkspaces } from '../lookups';
import { dividerIndex, messageKey } from '../message-window/window';
import { useMessageWindow } from '../message-window/use-message-window';
import { binEquals, Identifier, toHex } from '../rpc/identifier';
import { useTypeDefaults, useTypeSpec } from '../schema/type-spec';
import type { WriteRules } from '../schema/write-rules';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { UploadProvider, useUploadContext, useUploadFinish } from '../upload/upload-provider';
import { pastedImages } from './composer';
import { reportRpcError } from './toast';
import { DiscussionComposer } from './discussion-composer';
import { DocumentInspector } from './document-inspector';
import { FileAttachment } from './file-attachment';
import { ImageViewer } from './image-viewer/image-viewer';
import { LoadingAudio } from './loading-audio';
import { LoadingImage } from './loading-image';
import { LoadingVideo } from './loading-video';
import { Markdown } from './markdown';
import { MembersPanel, type MemberEntry } from './members-panel';
import { DeliveryLine } from '../message-window/delivery-line';
import { SharingBadge } from './sharing-indicator';
import { UploadButton } from './upload-button';
import { UserCard } from './user-card';
import { UserIdentity } from './user-identity';
import './discussion-detail.css';

export interface DiscussionDetailProps {
  discussion: DiscussionRecord;
}

/** A file attached to the message being written. */
export interface AttachedFile {
  hash: Identifier;
  name: string;
  type: string;
}

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const asId = (v: Identifier | Uint8Array): Identifier => (v instanceof Identifier ? v : new Identifier(v));
const createdAt = (m: CommentRow): number => (typeof m.createdAt === 'number' ? m.createdAt : 0);
const errorMsg = (err: unknown): string =>
  typeof err === 'object' && err !== null && typeof (err as { msg?: unknown }).msg === 'string' ? (err as { msg: string }).msg : '';

export function DiscussionDetail(props: DiscussionDetailProps) {
  return (
    <UploadProvider>
      <Detail {...props} />
    </UploadProvider>
  );
}

function Detail({ discussion }: DiscussionDetailProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const imgSrc = useMainStore((s) => s.backend.imgSrc);
  const modal = useViewStore((s) => s.modal);
  const aside = useViewStore((s) => s.aside);
  const toast = useViewStore((s) => s.toast);
  const confirm = useViewStore((s) => s.confirm);
  const devMode = useDevMode();
  const upload = useUploadContext();
  const { spec } = useTypeSpec('discussion');
  const { defaults: commentDefaults } = useTypeDefaults('comment');
  const parents = useParentWorkspaces();
  const uid = identity?.uid ?? null;

  // A new record from the list replaces the shown one. Only another
  // discussion starts the reading over: the list hands a fresh record after
  // every change, and reopening then would move the view under the reader.
  const [current, setCurrent] = useState<DiscussionRecord>(discussion);
  const [given, setGiven] = useState(discussion);
  const hashHex = isId(discussion.hash) ? toHex(discussion.hash) : '';
  const [openHex, setOpenHex] = useState(hashHex);
  const [readPosition, setReadPosition] = useState<number | null>(null);
  const [cursorHash, setCursorHash] = useState<Identifier | null>(null);
  if (given !== discussion) {
    setGiven(discussion);
    setCurrent(discussion);
  }
  if (openHex !== hashHex) {
    setOpenHex(hashHex);
    setReadPosition(null);
    setCursorHash(null);
  }
  const hash = useMemo(() => (hashHex ? Identifier.fromHex(hashHex) : null), [hashHex]);

  const [draft, setDraft] = useState('');
  const [attached, setAttached] = useState<AttachedFile[]>([]);
  const [sending, setSending] = useState(false);
  const [editing, setEditing] = useState<CommentRow | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const area = useRef<HTMLDivElement>(null);

  const refresh = useCallback(async () => {
    if (!rpc || !hash) return;
    const [err, data] = await getDiscussion(rpc, hash);
    if (err) {
      console.error('discussion.get failed:', err);
      return;
    }
    if (data) setCurrent((shown) => (isId(shown.hash) && toHex(shown.hash) === hashHex ? data : shown));
  }, [rpc, hash, hashHex]);

  useEffect(() => {
    void refresh();
  }, [refresh, lastUpdate]);

  useEffect(() => {
    if (readPosition !== null || !rpc || !uid || !hash) return;
    let live = true;
    void getReadCursor(rpc, uid, hash).then(([err, cursor]) => {
      if (!live) return;
      if (err) console.error('readCursor.get failed:', err);
      const time = !err && typeof cursor?.lastReadTime === 'number' ? cursor.lastReadTime : 0;
      setReadPosition(time);
      setCursorHash(!err && isId(cursor?.hash) ? asId(cursor.hash) : null);
    });
    return () => {
      live = false;
    };
  }, [readPosition, rpc, uid, hash]);

  const view = useMessageWindow(rpc, hash, readPosition, lastUpdate, area);
  // Until the window has opened on this discussion it may still hold the last one's messages.
  const newest = view.messages[view.messages.length - 1];
  const belongs = !newest || !isId(newest.parent) || (hash !== null && binEquals(newest.parent, hash));
  const messages = readPosition !== null && belongs ? view.messages : [];
  const loading = readPosition === null || !belongs || view.loading;

  const lastMarked = useRef({ hex: hashHex, time: 0 });
  if (lastMarked.current.hex !== hashHex) lastMarked.current = { hex: hashHex, time: 0 };
  useEffect(() => {
    if (!rpc || !uid || !hash || !view.atNewest || loading || messages.length === 0) return;
    const time = createdAt(messages[messages.length - 1]);
    if (time <= lastMarked.current.time) return;
    lastMarked.current.time = time;
    void markReadCursor(rpc, uid, hash, time).then(([err]) => {
      if (err) console.error('readCursor.mark failed:', err);
    });
  }, [rpc, uid, hash, view.atNewest, messages, loading]);

  useEffect(() => {
    void parents.ensureParents([current]);
  }, [parents, current]);

  const effective = parents.effectiveWrite(current, 'discussion');
  const rights = discussionRights(current, effective, spec, uid);
  const members = Array.isArray(current.members) ? current.members : [];
  const parent = parents.parentOf(current);
  // Whoever may be added directly, and the devices that keep the files once they have them.
  const workspaceMembers = useMemo(
    () => (Array.isArray(parent?.members) ? parent.members : []).map((m: { userId?: unknown }) => m?.userId).filter(isId).map(asId),
    [parent],
  );
  const anchors = Array.isArray(parent?.alwaysOn) ? (parent.alwaysOn as unknown[]) : undefined;

  useUploadFinish((event) => {
    const record = event.uploadResponse.data;
    setAttached((list) =>
      list.some((f) => toHex(f.hash) === record.hash) ? list : [...list, { hash: Identifier.fromHex(record.hash), name: record.name, type: record.type }],
    );
  });

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    void pastedImages(event.nativeEvent).then((images) => {
      for (const image of images) void upload?.upload(image);
    });
  };

  const send = async () => {
    if (!rpc || !uid || !hash || sending) return;
    const text = draft.trim();
    if (!text && attached.length === 0) return;
    setSending(true);
    const files = attached.length > 0 ? attached.map((f) => ({ hash: f.hash, name: f.name, type: f.type })) : null;
    let err;
    if (editing) {
      const update: Record<string, unknown> = { $set: { comment: text, ...(files ? { files } : {}) } };
      if (!files && Array.isArray(editing.files)) update.$unset = { files: '' };
      [err] = await editDocument(rpc, uid, { hash: editing.hash }, update);
    } else {
      const message: Record<string, unknown> = { uid, replyTo: hash, parent: hash, comment: text, share: { ref: 'parent' } };
      if (files) message.files = files;
      if (commentDefaults) message.write = commentDefaults.write;
      [err] = await addDocument(rpc, uid, 'comment', message);
    }
    setSending(false);
    if (err) {
      toast.error(errorMsg(err) || t('discussion.detail.sendFailed'));
      return;
    }
    setDraft('');
    setAttached([]);
    setEditing(null);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    // An input method uses Enter to accept what is being composed.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    void send();
  };

  const startEdit = (m: CommentRow) => {
    setEditing(m);
    setDraft(m.comment ?? '');
    setAttached((m.files ?? []).map((f) => ({ hash: asId(f.hash), name: f.name ?? '', type: f.type ?? '' })));
    box.current?.focus();
  };
  const cancelEdit = () => {
    setEditing(null);
    setDraft('');
    setAttached([]);
  };

  const deleteMessage = async (m: CommentRow) => {
    if (!rpc || !uid) return;
    const yes = await confirm.show({
      title: t('discussion.detail.deleteMessageTitle'),
      message: t('discussion.detail.deleteMessageConfirm'),
      confirmText: t('common.delete'),
      danger: true,
    });
    if (!yes) return;
    const [err] = await editDocument(rpc, uid, { hash: m.hash }, { $delete: true });
    if (err) toast.error(errorMsg(err) || t('discussion.detail.deleteMessageFailed'));
  };

  const leave = async () => {
    if (!rpc || !uid || !hash) return;
    const yes = await confirm.show({
      title: t('discussion.leave.title'),
      message: t('discussion.leave.message'),
      confirmText: t('discussion.leave.confirm'),
      danger: true,
    });
    if (!yes) return;
    const [err] = await leaveDiscussion(rpc, uid, hash);
    if (reportRpcError('rpcError.leaveDiscussion', err)) return;
    aside.pop();
  };

  const deleteDiscussion = async () => {
    if (!rpc || !uid || !hash) return;
    const yes = await confirm.show({
      title: t('discussion.delete.title'),
      message: t('discussion.delete.message'),
      confirmText: t('common.delete'),
      danger: true,
    });
    if (!yes) return;
    const [err] = await deleteDocument(rpc, uid, hash);
    if (reportRpcError('rpcError.deleteDiscussion', err)) return;
    aside.pop();
  };

  // Messages re-render only when their own inputs change: each body is Markdown to parse.
  const handlers = useRef({ startEdit, deleteMessage });
  handlers.current = { startEdit, deleteMessage };
  const onEdit = useCallback((m: CommentRow) => handlers.current.startEdit(m), []);
  const onDelete = useCallback((m: CommentRow) => void handlers.current.deleteMessage(m), []);

  const divider = dividerIndex(messages, readPosition);
  const name = typeof current.name === 'string' ? current.name : '';
  const avatar = current.avatar as { hash?: unknown } | undefined;

  return (
    <section className="discussion-detail" data-testid="discussion-detail">
      <header className="discussion-detail-header">
        {avatar && isId(avatar.hash) ? (
          <LoadingImage hash={avatar.hash} size="square100" fallback="avatar" className="discussion-detail-avatar" alt="" />
        ) : (
          <span className="discussion-detail-avatar discussion-detail-avatar-empty" aria-hidden="true">
            <MdChat />
          </span>
        )}
        <div className="discussion-detail-title">
          <div className="discussion-detail-name" data-testid="discussion-detail-name">
            {name}
          </div>
          <div className="discussion-detail-sub" data-testid="discussion-detail-sub">
            {tr('discussion.memberCount', { count: members.length })}
            {' · '}
            <SharingBadge sharePolicy={current.share} memberCount={members.length} />
          </div>
        </div>
        <DiscussionMenu
          open={menuOpen}
          setOpen={setMenuOpen}
          items={[
            (rights.canManage || rights.userIsMember) && {
              id: rights.canManage ? 'discussion.members' : 'discussion.members.view',
              label: tr(rights.canManage ? 'discussion.menu.manageMembers' : 'discussion.menu.viewMembers'),
              run: () =>
                hash &&
                modal.open(
                  <DiscussionMembers
                    discussion={current}
                    hash={hash}
                    write={effective}
                    onChanged={() => void refresh()}
                    allowedUids={workspaceMembers}
                  />,
                ),
            },
            rights.canEdit && {
              id: 'discussion.edit',
              label: tr('discussion.menu.edit'),
              run: () =>
                hash &&
                modal.open(
                  <DiscussionComposer
                    discussion={{ hash, name, description: typeof current.description === 'string' ? current.description : undefined }}
                    onSaved={() => void refresh()}
                  />,
                ),
            },
            offersLeaveItem(rights) && { id: 'discussion.leave', label: tr('discussion.menu.leave'), run: () => void leave() },
            devMode && hash && { id: 'app.inspect', label: tr('discussion.detail.inspect'), run: () => modal.open(<DocumentInspector hash={hash} />) },
            rights.canDelete && { id: 'discussion.delete', label: tr('discussion.menu.delete'), danger: true, run: () => void deleteDiscussion() },
          ]}
        />
      </header>

      <div className="discussion-messages" data-testid="discussion-messages" ref={area} onScroll={view.onScroll}>
        {loading ? (
          <div className="discussion-messages-note">{tr('discussion.detail.loadingMessages')}</div>
        ) : messages.length === 0 ? (
          <div className="discussion-messages-note" data-testid="discussion-empty">
            {tr('discussion.detail.empty')}
          </div>
        ) : (
          messages.map((m, i) => (
            <MessageItem
              key={messageKey(m)}
              message={m}
              divider={i === divider}
              cursorHash={cursorHash}
              own={!!uid && binEquals(uid, m.uid)}
              anchors={anchors}
              onEdit={onEdit}
              onDelete={onDelete}
            />
          ))
        )}
      </div>

      {attached.length > 0 && (
        <div className="discussion-attachments" data-testid="discussion-attachments">
          {attached.map((f, index) => (
            <div key={toHex(f.hash)} className="discussion-attachment" data-testid="message-attachment">
              {f.type.startsWith('image/') ? <img src={imgSrc(f.hash)} width={100} height={100} alt={f.name} /> : <span>{f.name}</span>}
              <button
                type="button"
                data-testid="message-attachment-remove"
                title={tr('common.remove')}
                aria-label={tr('common.remove')}
                onClick={() => setAttached((list) => list.filter((_, i) => i !== index))}
              >
                <MdClose />
              </button>
            </div>
          ))}
        </div>
      )}

      {rights.userIsMember && (
        <footer className="discussion-compose">
          {editing && (
            <div className="discussion-editing" data-testid="message-editing">
              <span>{tr('discussion.detail.editingMessage')}</span>
              <button type="button" data-testid="message-edit-cancel" onClick={cancelEdit}>
                {tr('common.cancel')}
              </button>
            </div>
          )}
          <div className="discussion-compose-row">
            <UploadButton camera title={tr('discussion.detail.attach')} data-testid="discussion-attach-button">
              <MdAttachFile aria-hidden="true" />
            </UploadButton>
            <textarea
              ref={box}
              rows={1}
              data-testid="discussion-message-input"
              placeholder={tr(editing ? 'discussion.detail.editPlaceholder' : 'discussion.detail.placeholder')}
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
            />
            <button
              type="button"
              data-testid="discussion-send-button"
              title={tr('discussion.detail.send')}
              aria-label={tr('discussion.detail.send')}
              disabled={sending || (!draft.trim() && attached.length === 0)}
              onClick={() => void send()}
            >
              <MdSend />
            </button>
          </div>
        </footer>
      )}
    </section>
  );
}

/**
 * The members panel over the detail. The modal keeps the node it was given,
 * so the panel reads the discussion again itself after every change and
 * every stored change: a role it just changed must not show the old one.
 */
function DiscussionMembers({
  discussion,
  hash,
  write,
  onChanged,
  allowedUids,
}: {
  discussion: DiscussionRecord;
  hash: Identifier;
  write: WriteRules;
  onChanged(): void;
  allowedUids: Identifier[];
}) {
  const rpc = useMainStore((s) => s.rpc);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [current, setCurrent] = useState(discussion);
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    if (!rpc) return;
    let live = true;
    void getDiscussion(rpc, hash).then(([err, data]) => {
      if (live && !err && data) setCurrent(data);
    });
    return () => {
      live = false;
    };
  }, [rpc, hash, asked, lastUpdate]);
  const members = useMemo(() => (Array.isArray(current.members) ? (current.members as MemberEntry[]) : []), [current]);
  return (
    <MembersPanel
      contextType="discussion"
      contextHash={hash}
      contextName={typeof current.name === 'string' ? current.name : ''}
      members={members}
      write={write}
      onMembersChanged={() => {
        setAsked((n) => n + 1);
        onChanged();
      }}
      directAddMembers={isId(current.parent)}
      allowedUids={allowedUids}
    />
  );
}

interface MenuItem {
  id: string;
  label: string;
  danger?: boolean;
  run(): void;
}

function DiscussionMenu({ open, setOpen, items }: { open: boolean; setOpen(open: boolean): void; items: (MenuItem | false | null | '')[] }) {
  const wrap = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (!wrap.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open, setOpen]);
  const shown = items.filter((i): i is MenuItem => !!i);
  return (
    <div className="discussion-menu-wrap" ref={wrap}>
      <button type="button" className="discussion-menu-button" {...actionAttributes('discussion.menu')} onClick={() => setOpen(!open)}>
        <MdMoreVert />
      </button>
      {open && (
        <div className="discussion-menu" role="menu" data-testid="discussion-menu-items">
          {shown.map((item) => (
            <button
              key={item.id}
              type="button"
              role="menuitem"
              className={item.danger ? 'danger' : undefined}
              {...actionAttributes(item.id)}
              onClick={() => {
                setOpen(false);
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

interface MessageItemProps {
  message: CommentRow;
  divider: boolean;
  cursorHash: Identifier | null;
  own: boolean;
  /** The always-on devices of the discussion's workspace, for the delivery line. */
  anchors?: unknown[];
  onEdit(m: CommentRow): void;
  onDelete(m: CommentRow): void;
}

const MessageItem = memo(function MessageItem({ message: m, divider, cursorHash, own, anchors, onEdit, onDelete }: MessageItemProps) {
  const tr = useT();
  const { tag } = useLanguage();
  const contactMap = useMainStore((s) => s.contactMap);
  const modal = useViewStore((s) => s.modal);
  const aside = useViewStore((s) => s.aside);
  const devMode = useDevMode();
  const contact = contactMap[toHex(m.uid)];
  const files = m.files ?? [];
  const images = files.filter((f) => f.type?.startsWith('image/'));
  const videos = files.filter((f) => f.type?.startsWith('video/'));
  const audio = files.filter((f) => f.type?.startsWith('audio/'));
  const others = files.filter((f) => !/^(image|video|audio)\//.test(f.type ?? ''));
  const time = useMemo(() => formatTime(createdAt(m)), [m, tag]);
  const inspect = (
    <button type="button" {...actionAttributes('app.inspect')} data-testid="message-inspect" onClick={() => modal.open(<DocumentInspector hash={m.hash} />)}>
      {tr('discussion.detail.inspect')}
    </button>
  );

  return (
    <>
      {divider && (
        <div className="discussion-divider" data-unread="" data-testid="discussion-unread-divider">
          <span>{tr('discussion.detail.newMessages')}</span>
          {devMode && cursorHash && (
            <button
              type="button"
              title={tr('discussion.detail.inspectCursor')}
              aria-label={tr('discussion.detail.inspectCursor')}
              data-testid="discussion-cursor-inspect"
              onClick={() => modal.open(<DocumentInspector hash={cursorHash} />)}
            >
              <MdInfoOutline aria-hidden="true" />
            </button>
          )}
        </div>
      )}
      <div className={own ? 'discussion-message own' : 'discussion-message'} data-msg={toHex(m.hash)} data-testid="discussion-message">
        <div className="discussion-message-head">
          <UserIdentity uid={m.uid} alias={contact?.name} size="small" onClick={() => aside.push(<UserCard user={contact} uid={m.uid} />)} />
          <time className="discussion-message-time">{time}</time>
          <span className="discussion-message-actions">
            {own && (
              <button type="button" data-testid="message-edit" title={tr('common.edit')} aria-label={tr('common.edit')} onClick={() => onEdit(m)}>
                <MdEdit aria-hidden="true" />
              </button>
            )}
            {devMode && inspect}
            {own && (
              <button type="button" data-testid="message-delete" title={tr('common.delete')} aria-label={tr('common.delete')} onClick={() => onDelete(m)}>
                <MdDeleteOutline aria-hidden="true" />
              </button>
            )}
          </span>
        </div>
        <Markdown className="discussion-message-body" text={m.comment ?? ''} />
        {files.length > 0 && (
          <div className="discussion-message-files">
            {images.map((f, index) => (
              <LoadingImage
                key={`i${index}`}
                hash={f.hash}
                variant="attachment"
                alt={f.name}
                onClick={() =>
                  modal.open(<ImageViewer images={images.map((i) => ({ hash: i.hash, name: i.name }))} startIndex={index} caption={m.comment} />)
                }
              />
            ))}
            {videos.map((f, index) => (
              <LoadingVideo key={`v${index}`} hash={f.hash} name={f.name} type={f.type ?? ''} inline />
            ))}
            {audio.map((f, index) => (
              <LoadingAudio key={`a${index}`} hash={f.hash} name={f.name ?? ''} />
            ))}
            {others.map((f, index) => (
              <FileAttachment key={`f${index}`} file={{ hash: f.hash, name: f.name ?? '', type: f.type ?? '' }} />
            ))}
          </div>
        )}
        {own && files.length > 0 && <DeliveryLine key={filesKey(m)} hashes={files.map((f) => toHex(f.hash))} anchors={anchors} />}
      </div>
    </>
  );
}, sameMessageItem);

/** Every fetch brings new objects; a message whose content is the same need not be drawn again. */
function sameMessageItem(a: MessageItemProps, b: MessageItemProps): boolean {
  const x = a.message;
  const y = b.message;
  const same =
    x === y ||
    (binEquals(x.hash, y.hash) &&
      binEquals(x.uid, y.uid) &&
      x.comment === y.comment &&
      x.createdAt === y.createdAt &&
      x.updatedAt === y.updatedAt &&
      filesKey(x) === filesKey(y));
  return same && a.divider === b.divider && a.cursorHash === b.cursorHash && a.own === b.own && a.anchors === b.anchors && a.onEdit === b.onEdit && a.onDelete === b.onDelete;
}

const filesKey = (m: CommentRow): string => JSON.stringify((m.files ?? []).map((f) => [toHex(f.hash), f.name, f.type]));

function formatTime(ms: number): string {
  return new Intl.DateTimeFormat(currentTag(), { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(ms);
}
