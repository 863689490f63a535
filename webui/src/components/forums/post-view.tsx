// One forum post with its threaded comments: the post as the list gave it at
// once, then its stored version, comments and statements, again after every
// change. Posts and comments are never deleted, only edited (the history
// keeps the earlier versions) or withdrawn (the text stays behind a toggle).
import { useCallback, useEffect, useMemo, useState } from 'react';
import { MdArrowBack } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { editDocument, getDocument } from '../../features/documents/api';
import { commentOnPost, forumStatements, listForumComments, withdrawForumItem, type StatementSummary } from '../../features/forums/api';
import { t, relativeTime, useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import { Identifier, toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';
import { UserCard } from '../user-card';
import { UserIdentity } from '../user-identity';
import { CommentTree, isEdited, type CommentActions } from './comment-tree';
import { CrossPostDialog } from './cross-post-dialog';
import { StatementBar } from './score';
import { NotesMarker, StatementChips } from './statement-chips';
import { EditBox, ReplyBox, WithdrawnText, copyToClipboard, forumLink, type EditedFields } from './forum-text';
import { StatementContext, statementLookup } from './statement-context';
import type { FollowedForum, ForumCommentItem, ForumPostItem } from './types';
import './post-view.css';

export interface PostViewProps {
  forum: FollowedForum;
  /** Shown at once while the full post and its comments load. */
  initial: ForumPostItem;
  /** Every followed forum, for cross-posting. */
  forums: FollowedForum[];
  onBack: () => void;
  onOpenOriginal: (crossOf: Identifier) => void;
  /** A comment to scroll to and mark. */
  highlight?: Identifier;
}

/** The shown post with what its stored document says now; fields the document lacks stay. */
export function withStoredPost(post: ForumPostItem, doc: Record<string, unknown>): ForumPostItem {
  const next = { ...post, withdrawn: doc.withdrawn === true };
  if (typeof doc.title === 'string') next.title = doc.title;
  if (typeof doc.body === 'string') next.body = doc.body;
  if (typeof doc.updatedAt === 'number') next.updatedAt = doc.updatedAt;
  return next;
}

/** What the statements are asked about: the post, its comments, then each author once, the post's first. */
export function statementSubjects(post: Identifier, author: Identifier, comments: readonly ForumCommentItem[]): Identifier[] {
  const subjects = [post, ...comments.map((c) => Identifier.from(c.hash))];
  const authors = new Set<string>();
  for (const uid of [author, ...comments.map((c) => c.uid)]) {
    const hex = toHex(uid);
    if (authors.has(hex)) continue;
    authors.add(hex);
    subjects.push(Identifier.from(uid));
  }
  return subjects;
}

/** A withdrawn post's text behind the toggle is its title and body together. */
const withdrawnPostText = (post: ForumPostItem) => `${post.title}\n\n${post.body}`.trim();

export function PostView({ forum, initial, forums, onBack, onOpenOriginal, highlight }: PostViewProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const contactMap = useMainStore((s) => s.contactMap);
  const modal = useViewStore((s) => s.modal);
  const aside = useViewStore((s) => s.aside);
  const { authorName, isMine } = useAuthorship();
  const [post, setPost] = useState(initial);
  const [comments, setComments] = useState<ForumCommentItem[]>([]);
  const [editing, setEditing] = useState(false);
  const [summaries, setSummaries] = useState<ReadonlyMap<string, StatementSummary>>(() => new Map());

  const uidHex = identity ? toHex(identity.uid) : null;
  const postHex = toHex(initial.hash);
  const authorHex = toHex(initial.uid);
  const keyHex = toHex(forum.key);

  useEffect(() => {
    if (!rpc || !uidHex) return;
    let live = true;
    const uid = Identifier.fromHex(uidHex);
    const hash = Identifier.fromHex(postHex);
    const key = Identifier.fromHex(keyHex);
    void (async () => {
      const [[commentsErr, listed], [docErr, doc]] = await Promise.all([listForumComments(rpc, uid, hash), getDocument(rpc, hash)]);
      if (!live) return;
      let loaded: ForumCommentItem[] = [];
      if (!reportRpcError('rpcError.loadForumComments', commentsErr)) {
        loaded = Array.isArray(listed) ? (listed as ForumCommentItem[]) : [];
        setComments(loaded);
      }
      // The list's data stays when the stored post cannot be read.
      if (!docErr && doc && typeof doc === 'object') setPost((shown) => withStoredPost(shown, doc));
      const subjects = statementSubjects(hash, Identifier.fromHex(authorHex), loaded);
      const [statementsErr, answered] = await forumStatements(rpc, uid, key, subjects);
      if (!live || reportRpcError('rpcError.loadStatements', statementsErr)) return;
      setSummaries(new Map((Array.isArray(answered) ? answered : []).map((s) => [toHex(s.subject), s])));
    })();
    return () => {
      live = false;
    };
  }, [rpc, uidHex, postHex, authorHex, keyHex, lastUpdate]);

  const statements = useMemo(() => statementLookup(Identifier.from(forum.key), summaries), [forum.key, summaries]);

  const withdraw = useCallback(
    async (hash: Identifier) => {
      const yes = await useViewStore.getState().confirm.show({
        title: t('forums.withdraw.title'),
        message: t('forums.withdraw.message'),
        confirmText: t('forums.withdraw'),
        danger: true,
      });
      if (!yes || !rpc || !identity) return;
      const [err] = await withdrawForumItem(rpc, identity.uid, hash);
      reportRpcError('rpcError.withdrawForumItem', err);
    },
    [rpc, identity],
  );

  const edit = useCallback(
    async (hash: Identifier, fields: EditedFields): Promise<boolean> => {
      if (!rpc || !identity) return false;
      const [err] = await editDocument(rpc, identity.uid, { hash }, { $set: fields });
      return !reportRpcError('rpcError.editForumItem', err);
    },
    [rpc, identity],
  );

  const comment = useCallback(
    async (body: string, replyTo?: Identifier): Promise<boolean> => {
      if (!rpc || !identity) return false;
      const [err] = await commentOnPost(rpc, identity.uid, { key: forum.key, post: initial.hash, replyTo, body });
      return !reportRpcError('rpcError.createForumComment', err);
    },
    [rpc, identity, forum.key, initial.hash],
  );

  const actions: CommentActions = useMemo(
    () => ({
      reply: (replyTo, body) => comment(body, replyTo),
      edit: (hash, body) => edit(hash, { body }),
      withdraw: (hash) => void withdraw(hash),
    }),
    [comment, edit, withdraw],
  );

  const hash = Identifier.from(post.hash);
  const others = forums.filter((f) => toHex(f.key) !== keyHex);
  const mine = isMine(post.uid);

  return (
    <StatementContext.Provider value={statements}>
      <div className="forum-post-view" data-testid="forum-post-view">
        <header className="forum-post-header">
          <button type="button" className="icon-button" data-testid="forum-post-back" aria-label={tr('common.back')} title={tr('common.back')} onClick={onBack}>
            <MdArrowBack aria-hidden="true" />
          </button>
          <span className="forum-post-forum">{forum.title}</span>
        </header>
        <article className="forum-post" data-testid="forum-post">
          {editing ? (
            <EditBox title={post.title} body={post.body} onSave={(fields) => edit(hash, fields)} onCancel={() => setEditing(false)} />
          ) : (
            <>
              {!post.withdrawn && <h2 data-testid="forum-post-title">{post.title}</h2>}
              <div className="forum-meta">
                <UserIdentity uid={post.uid} alias={authorName(post.uid)} onClick={() => aside.push(<UserCard user={contactMap[toHex(post.uid)]} uid={post.uid} />)} />
                <NotesMarker uid={post.uid} />
                <span>· {relativeTime(post.createdAt)}</span>
                {isEdited(post) && <span data-testid="forum-post-edited">· {tr('forums.edited')}</span>}
                {post.crossOf && (
                  <>
                    <span className="forum-badge">{tr('forums.crossPost.badge')}</span>
                    <button type="button" className="forum-link-button" {...actionAttributes('forum.post.original')} onClick={() => onOpenOriginal(Identifier.from(post.crossOf!))}>
                      {tr('forums.crossPost.original')}
                    </button>
                  </>
                )}
              </div>
              <WithdrawnText withdrawn={post.withdrawn} text={post.withdrawn ? withdrawnPostText(post) : post.body} />
            </>
          )}
          {!editing && (
            <div className="forum-actions">
              <StatementBar subject={hash} subjectType="forumPost" author={post.uid} />
              {!post.withdrawn && others.length > 0 && (
                <button type="button" {...actionAttributes('forum.post.crossPost')} onClick={() => modal.open(<CrossPostDialog post={post} forums={others} />)}>
                  {tr('forums.crossPost.action')}
                </button>
              )}
              <button type="button" {...actionAttributes('forum.post.copyLink')} onClick={() => void copyToClipboard(forumLink(hash), t('forums.copyLink.done'))}>
                {tr('forums.copyLink')}
              </button>
              {mine && (
                <button type="button" {...actionAttributes('forum.post.edit')} onClick={() => setEditing(true)}>
                  {tr('common.edit')}
                </button>
              )}
              {mine && !post.withdrawn && (
                <button type="button" className="danger" {...actionAttributes('forum.post.withdraw')} onClick={() => void withdraw(hash)}>
                  {tr('forums.withdraw')}
                </button>
              )}
            </div>
          )}
          <StatementChips subject={hash} />
          <ReplyBox testid="forum-comment-box" placeholder={tr('forums.comment.placeholder')} onSend={(body) => comment(body)} />
        </article>
        <section className="forum-comments-section">
          <h3 data-testid="forum-comment-count">{tr('forums.commentCount', { n: comments.length })}</h3>
          <CommentTree comments={comments} actions={actions} highlight={highlight} />
        </section>
      </div>
    </StatementContext.Provider>
  );
}
