// A post's comments as a thread. Nodes are named by their comments' hashes,
// so a reload after a change keeps which replies are collapsed and which
// boxes are open. Comments arrive from several devices in any order: a reply
// whose parent has not arrived stands at the top level until it does.
import { useEffect, useMemo, useRef, useState } from 'react';
import { MdChevronRight, MdExpandMore } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { t, relativeTime, useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import { Identifier, toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { UserCard } from '../user-card';
import { UserIdentity } from '../user-identity';
import { EditBox, ReplyBox, WithdrawnText, copyToClipboard, forumLink } from './forum-text';
import { StatementBar } from './score';
import { NotesMarker, StatementChips } from './statement-chips';
import type { ForumCommentItem } from './types';
import './post-view.css';

export interface CommentNodeData {
  comment: ForumCommentItem;
  /** In the order of the comment list. */
  children: CommentNodeData[];
  /** How many nodes lie below this one. */
  descendants: number;
}

/** What a comment's controls ask of the post view. */
export interface CommentActions {
  reply: (replyTo: Identifier, body: string) => Promise<boolean>;
  edit: (hash: Identifier, body: string) => Promise<boolean>;
  withdraw: (hash: Identifier) => void;
}

/** The roots of the thread, in list order, each with its replies below it. */
export function buildCommentTree(comments: readonly ForumCommentItem[]): CommentNodeData[] {
  const nodes = new Map<string, CommentNodeData>();
  for (const comment of comments) {
    const key = toHex(comment.hash);
    // A comment listed twice is shown once.
    if (!nodes.has(key)) nodes.set(key, { comment, children: [], descendants: 0 });
  }
  const roots: CommentNodeData[] = [];
  for (const comment of comments) {
    const key = toHex(comment.hash);
    const node = nodes.get(key)!;
    if (node.comment !== comment) continue;
    const parentKey = comment.replyTo ? toHex(comment.replyTo) : undefined;
    const parent = parentKey !== undefined && parentKey !== key ? nodes.get(parentKey) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  // Counted from the leaves up without recursion: a long chain of replies
  // must not run out of stack.
  const order: CommentNodeData[] = [...roots];
  for (let i = 0; i < order.length; i++) order.push(...order[i].children);
  for (let i = order.length - 1; i >= 0; i--) {
    const node = order[i];
    node.descendants = node.children.reduce((sum, child) => sum + 1 + child.descendants, 0);
  }
  return roots;
}

/**
 * Replies nest this many levels deep; below that a branch's replies stand
 * in one list under their deepest nested ancestor, in thread order. A chain
 * of replies nested one element inside the other without end would run the
 * renderer out of stack (two thousand levels do).
 */
export const MAX_NESTING = 6;

/** Every comment below `node` that an open thread shows, in thread order, skipping collapsed branches. */
export function shownBelow(node: CommentNodeData, collapsed: ReadonlySet<string>): CommentNodeData[] {
  const out: CommentNodeData[] = [];
  const stack = [...node.children].reverse();
  while (stack.length > 0) {
    const next = stack.pop()!;
    out.push(next);
    if (!collapsed.has(toHex(next.comment.hash))) for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i]);
  }
  return out;
}

/** "edited" shows for an item that is not withdrawn and changed after it was made. */
export function isEdited(item: { withdrawn: boolean; createdAt: number; updatedAt?: number }): boolean {
  return !item.withdrawn && item.updatedAt !== undefined && item.updatedAt > item.createdAt;
}

export interface CommentTreeProps {
  comments: ForumCommentItem[];
  actions: CommentActions;
  highlight?: Identifier;
}

export function CommentTree({ comments, actions, highlight }: CommentTreeProps) {
  const roots = useMemo(() => buildCommentTree(comments), [comments]);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (hash: string) =>
    setCollapsed((was) => {
      const next = new Set(was);
      if (!next.delete(hash)) next.add(hash);
      return next;
    });
  const highlightHex = highlight ? toHex(highlight) : undefined;
  return (
    <div className="forum-comments" data-testid="forum-comments">
      {roots.map((node) => (
        <CommentNode key={toHex(node.comment.hash)} node={node} depth={0} collapsed={collapsed} toggle={toggle} actions={actions} highlight={highlightHex} />
      ))}
    </div>
  );
}

export interface CommentNodeProps {
  node: CommentNodeData;
  /** Hashes (hexadecimal) of the collapsed comments. */
  collapsed: ReadonlySet<string>;
  toggle: (hash: string) => void;
  actions: CommentActions;
  /** The highlighted comment's hash (hexadecimal). */
  highlight?: string;
  /** How many levels of replies it is nested in. */
  depth: number;
  /** Shown in its deepest nested ancestor's list, which shows its replies too. */
  listed?: boolean;
}

type Mode = 'none' | 'reply' | 'edit';

export function CommentNode({ node, collapsed, toggle, actions, highlight, depth, listed }: CommentNodeProps) {
  const tr = useT();
  const { comment, children, descendants } = node;
  const hex = toHex(comment.hash);
  const hash = Identifier.from(comment.hash);
  const { authorName, isMine } = useAuthorship();
  const contactMap = useMainStore((s) => s.contactMap);
  const aside = useViewStore((s) => s.aside);
  const [mode, setMode] = useState<Mode>('none');
  const ref = useRef<HTMLDivElement>(null);
  const highlighted = highlight === hex;
  const isCollapsed = collapsed.has(hex);
  const mine = isMine(comment.uid);
  const name = authorName(comment.uid);

  useEffect(() => {
    if (highlighted) ref.current?.scrollIntoView({ behavior: 'smooth', block: 'center' });
  }, [highlighted]);

  return (
    <div ref={ref} className={highlighted ? 'forum-comment forum-comment-highlight' : 'forum-comment'} data-testid={`forum-comment-${hex.slice(0, 8)}`} data-highlight={highlighted || undefined}>
      <div className="forum-meta">
        {children.length > 0 && (
          <button type="button" className="forum-collapse" {...actionAttributes('forum.comment.collapse')} aria-expanded={!isCollapsed} onClick={() => toggle(hex)}>
            {isCollapsed ? <MdChevronRight aria-hidden="true" /> : <MdExpandMore aria-hidden="true" />}
          </button>
        )}
        <UserIdentity uid={comment.uid} alias={name} size="small" onClick={() => aside.push(<UserCard user={contactMap[toHex(comment.uid)]} uid={comment.uid} />)} />
        <NotesMarker uid={comment.uid} />
        <span>· {relativeTime(comment.createdAt)}</span>
        {isEdited(comment) && <span>· {tr('forums.edited')}</span>}
        {isCollapsed && <span data-testid="forum-reply-count">· {tr('forums.replyCount', { n: descendants })}</span>}
      </div>
      {mode === 'edit' ? (
        <EditBox body={comment.body} onSave={(fields) => actions.edit(hash, fields.body)} onCancel={() => setMode('none')} />
      ) : (
        <WithdrawnText withdrawn={comment.withdrawn} text={comment.body} />
      )}
      <div className="forum-actions">
        <StatementBar subject={hash} subjectType="forumComment" author={comment.uid} />
        <button type="button" className="forum-link-button" {...actionAttributes('forum.comment.reply')} onClick={() => setMode(mode === 'reply' ? 'none' : 'reply')}>
          {tr('forums.comment.reply')}
        </button>
        <button type="button" className="forum-link-button" {...actionAttributes('forum.comment.copyLink')} onClick={() => void copyToClipboard(forumLink(hash), t('forums.copyLink.done'))}>
          {tr('forums.copyLink')}
        </button>
        {mine && (
          <button type="button" className="forum-link-button" {...actionAttributes('forum.comment.edit')} onClick={() => setMode('edit')}>
            {tr('common.edit')}
          </button>
        )}
        {mine && !comment.withdrawn && (
          <button type="button" className="forum-link-button danger" {...actionAttributes('forum.comment.withdraw')} onClick={() => actions.withdraw(hash)}>
            {tr('forums.withdraw')}
          </button>
        )}
      </div>
      <StatementChips subject={hash} />
      {mode === 'reply' && (
        <ReplyBox
          testid="forum-reply-box"
          placeholder={tr('forums.comment.replyPlaceholder', { name })}
          autoFocus
          onCancel={() => setMode('none')}
          onSend={async (body) => {
            const sent = await actions.reply(hash, body);
            if (sent) setMode('none');
            return sent;
          }}
        />
      )}
      {!isCollapsed && children.length > 0 && !listed && (
        <div className="forum-replies">
          {(depth < MAX_NESTING ? children : shownBelow(node, collapsed)).map((child) => (
            <CommentNode
              key={toHex(child.comment.hash)}
              node={child}
              depth={depth + 1}
              listed={depth >= MAX_NESTING}
              collapsed={collapsed}
              toggle={toggle}
              actions={actions}
              highlight={highlight}
            />
          ))}
        </div>
      )}
    </div>
  );
}
