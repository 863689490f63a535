// A list of comments with their authors, sharing, text and files, and what
// the user may do with each: reply, edit, open or close replies, delete.
import { MdLock, MdLockOpen } from 'react-icons/md';
import { useEffect, useRef, useState } from 'react';
import { actionAttributes } from '../actions';
import { commentTree, type CommentRow } from '../features/comments/api';
import { deleteDocument, editDocument } from '../features/documents/api';
import { useT } from '../i18n';
import { binEquals, Identifier, toHex } from '../rpc/identifier';
import { canCreate } from '../schema/write-rules';
import { closedCommentRules, openCommentRules } from '../sharing';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { Composer } from './composer';
import { DocumentInspector } from './document-inspector';
import { FileAttachment } from './file-attachment';
import { ImageViewer } from './image-viewer/image-viewer';
import { LoadingAudio } from './loading-audio';
import { LoadingImage } from './loading-image';
import { LoadingVideo } from './loading-video';
import { Markdown } from './markdown';
import { SharingBadge } from './sharing-indicator';
import { reportRpcError } from './toast';
import { UserCard } from './user-card';
import { UserIdentity } from './user-identity';

export const TREE_OPTIONS = { depth: 5, limit: 100, skip: 0 } as const;

export interface CommentsProps {
  comments?: CommentRow[];
  parent?: Identifier | Uint8Array | null;
  select?(hash: Identifier): void;
}

export function Comments({ comments, parent, select }: CommentsProps) {
  const rpc = useMainStore((s) => s.rpc);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [rows, setRows] = useState<CommentRow[]>(comments ?? []);
  const latest = useRef(0);
  const parentHex = parent ? toHex(parent) : null;

  useEffect(() => {
    if (comments) {
      setRows(comments);
      return;
    }
    if (!rpc) return;
    const ask = ++latest.current;
    void commentTree(rpc, parentHex ? Identifier.fromHex(parentHex) : null, { ...TREE_OPTIONS }).then(([err, data]) => {
      if (ask !== latest.current) return;
      if (err) {
        console.error('Error getting tree:', err);
        return;
      }
      setRows(Array.isArray(data) ? data : []);
    });
  }, [comments, parentHex, lastUpdate, rpc]);

  return (
    <div className="comments" data-testid="comments">
      {rows.map((row) => (
        <CommentItem key={toHex(row.hash)} row={row} select={select} />
      ))}
    </div>
  );
}

function CommentItem({ row, select }: { row: CommentRow; select?(hash: Identifier): void }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const modal = useViewStore((s) => s.modal);
  const aside = useViewStore((s) => s.aside);
  const devMode = useDevMode();
  const contact = contactMap[toHex(row.uid)];
  const mine = !!identity && binEquals(identity.uid, row.uid);
  const repliesAllowed = !!identity && canCreate(row, 'comment', identity.uid);
  const files = row.files ?? [];
  const images = files.filter((f) => f.type?.startsWith('image/'));

  const toggleReplies = async () => {
    if (!rpc || !identity) return;
    const write = repliesAllowed ? closedCommentRules() : openCommentRules();
    const [err] = await editDocument(rpc, identity.uid, { hash: row.hash }, { $set: { write } });
    if (err) console.error('Failed to toggle replies:', err);
  };
  const remove = async () => {
    if (!rpc || !identity) return;
    const [err] = await deleteDocument(rpc, identity.uid, row.hash);
    reportRpcError('rpcError.deleteComment', err);
  };

  return (
    <div className="comment" data-testid="comment" data-hash={toHex(row.hash)}>
      <div className="comment-head">
        <UserIdentity uid={row.uid} alias={contact?.name} onClick={() => aside.push(<UserCard user={contact} uid={row.uid} />)} />
        <SharingBadge sharePolicy={row.share} />
      </div>
      <div className="comment-text" data-testid="comment-open" onClick={() => select?.(Identifier.from(row.hash))}>
        <Markdown text={row.comment ?? ''} />
      </div>
      {files.length > 0 && (
        <div className="comment-files">
          {files.map((f, index) => {
            const key = `${toHex(f.hash)}-${index}`;
            const type = f.type ?? '';
            if (type.startsWith('image/'))
              return (
                <LoadingImage
                  key={key}
                  hash={f.hash}
                  variant="attachment"
                  alt={f.name}
                  onClick={() =>
                    modal.open(<ImageViewer images={images.map((i) => ({ hash: i.hash, name: i.name }))} startIndex={images.indexOf(f)} caption={row.comment} />)
                  }
                />
              );
            if (type.startsWith('video/')) return <LoadingVideo key={key} hash={f.hash} name={f.name} type={type} inline />;
            if (type.startsWith('audio/')) return <LoadingAudio key={key} hash={f.hash} name={f.name ?? ''} />;
            return <FileAttachment key={key} file={{ hash: f.hash, name: f.name ?? '', type }} />;
          })}
        </div>
      )}
      {identity && (
        <div className="comment-actions">
          {repliesAllowed && (
            <button type="button" {...actionAttributes('comment.reply')} onClick={() => modal.open(<Composer replyTo={row.hash} />)}>
              {tr('comment.actions.reply')}
            </button>
          )}
          {mine && (
            <button
              type="button"
              {...actionAttributes('comment.edit')}
              onClick={() =>
                modal.open(<Composer edit={{ hash: row.hash, comment: row.comment, files: row.files, replyTo: row.replyTo, share: row.share }} />, { fullScreen: true })
              }
            >
              {tr('comment.actions.edit')}
            </button>
          )}
          {mine && (
            <button type="button" {...actionAttributes('comment.toggleReplies')} onClick={() => void toggleReplies()}>
              {repliesAllowed ? <MdLockOpen aria-hidden="true" /> : <MdLock aria-hidden="true" />}
              {tr(repliesAllowed ? 'comment.actions.repliesOpen' : 'comment.actions.repliesLocked')}
            </button>
          )}
          <button type="button" {...actionAttributes('comment.delete')} onClick={() => void remove()}>
            {tr('comment.actions.delete')}
          </button>
          {devMode && (
            <button type="button" {...actionAttributes('app.inspect')} onClick={() => modal.open(<DocumentInspector hash={row.hash} />)}>
              {tr('comment.actions.inspect')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
