// Forums' page methods: keys, follows and the list. The forum screens add
// their posts', comments' and statements' methods here.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A forum's naming texts and licence, which together give its key. */
export interface ForumNaming {
  title: string;
  description: string;
}

export interface ForumKey {
  key: Identifier;
  license: Identifier;
}

/** A followed forum as the list gives it. */
export interface ForumEntry {
  key: Identifier;
  title: string;
  description: string;
  license: Identifier;
  followedAt: number;
  posts: number;
  lastActivity: number;
}

/** The key a title and description give under the current licence. */
export function forumKey(rpc: Pick<RpcService, 'request'>, naming: ForumNaming): Promise<RpcResult<ForumKey>> {
  return rpc.request('forum.key', [{ title: naming.title, description: naming.description }]);
}

/** Follows the forum these texts and licence name; following twice keeps one follow. */
export function followForum(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  forum: ForumNaming & { license: Identifier | Uint8Array },
): Promise<RpcResult<{ key: Identifier }>> {
  return rpc.request('forum.follow', [{ uid, title: forum.title, description: forum.description, license: forum.license }]);
}

/** Stops following the forum with this key. */
export function unfollowForum(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  key: Identifier | Uint8Array,
): Promise<RpcResult<unknown>> {
  return rpc.request('forum.unfollow', [{ uid, key }]);
}

/** The forums the identity follows. */
export function listForums(rpc: Pick<RpcService, 'request'>, uid: Identifier | Uint8Array): Promise<RpcResult<ForumEntry[]>> {
  return rpc.request('forum.list', [{ uid }]);
}

/** The forum's posts held on this device, newest first, at most `limit` of them. */
export function listForumPosts(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  key: Identifier | Uint8Array,
  limit: number,
): Promise<RpcResult<unknown[] | null>> {
  return rpc.request('forum.posts', [{ uid, key, limit }]);
}

/** Publishes the forum's public card, which the identity's contacts see in Discover. */
export function announceForum(rpc: Pick<RpcService, 'request'>, uid: Identifier | Uint8Array, naming: ForumNaming): Promise<RpcResult<unknown>> {
  return rpc.request('forum.announce', [{ uid, title: naming.title, description: naming.description }]);
}

export interface NewForumPost {
  /** The forum's key. */
  key: Identifier | Uint8Array;
  title: string;
  body: string;
  /** The post this one cross-posts. */
  crossOf?: Identifier | Uint8Array;
}

/** Publishes a post (or a cross-post) in a followed forum; answers the post's hash. */
export function publishForumPost(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  post: NewForumPost,
): Promise<RpcResult<{ hash: Identifier } | null>> {
  const args: Record<string, unknown> = { uid, key: post.key, title: post.title, body: post.body };
  if (post.crossOf) args.crossOf = post.crossOf;
  return rpc.request('forum.post', [args]);
}

/** The comments of a post the identity's forum holds, oldest first; none when the forum is not followed. */
export function listForumComments(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  post: Identifier | Uint8Array,
): Promise<RpcResult<unknown[] | null>> {
  return rpc.request('forum.comments', [{ uid, post }]);
}

/** One label's standing about a subject. */
export interface LabelTally {
  label: string;
  count: number;
  mine: boolean;
  byContacts: Identifier[];
  notes: { note: string; uid: Identifier }[];
}

/** One fallacy named about a subject. */
export interface FallacyTally {
  fallacy: string;
  by: Identifier[];
  notes: { note: string; uid: Identifier }[];
}

/** One of the user's own statements, as a summary lists them. */
export interface OwnStatement {
  hash: Identifier;
  kind: string;
  subjectType: string;
  label?: string;
  fallacy?: string;
  note?: string;
  createdAt?: number;
  [field: string]: unknown;
}

/** What the forum's standing statements say about one subject. */
export interface StatementSummary {
  subject: Identifier;
  scoreUp?: number;
  scoreDown?: number;
  /** 1, -1, or absent/0 when the user gave no score. */
  myScore?: number;
  labels?: LabelTally[];
  fallacies?: FallacyTally[];
  mine?: OwnStatement[];
}

/** The summaries of the statements about each subject (posts, comments, people), in the forum with this key. */
export function forumStatements(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  key: Identifier | Uint8Array,
  subjects: (Identifier | Uint8Array)[],
): Promise<RpcResult<StatementSummary[] | null>> {
  return rpc.request('forum.statements', [{ uid, key, subjects }]);
}

/** Who sees a statement: the user's own devices, their contacts, or everyone. */
export type StatementShare = 'self' | 'contacts' | 'public';

/** What a statement says, about which subject; the user and the forum are added by the caller. */
export interface Reaction {
  kind: 'score' | 'mark' | 'decision' | 'annotation';
  subjectType: 'forumPost' | 'forumComment' | 'identity';
  subject: Identifier | Uint8Array;
  score?: 1 | -1;
  label?: string;
  fallacy?: string;
  note?: string;
  /** Absent: the backend's default audience for the kind. */
  share?: StatementShare;
}

/** Publishes a statement in the forum with this key; a repeated one changes the one held (the backend decides how). */
export function reactInForum(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  key: Identifier | Uint8Array,
  reaction: Reaction,
): Promise<RpcResult<unknown>> {
  const args: Record<string, unknown> = { uid, key };
  // Only the fields given: an absent note or share is left out, not sent empty.
  for (const [field, value] of Object.entries(reaction)) if (value !== undefined) args[field] = value;
  return rpc.request('forum.react', [args]);
}

/** The user's own notes (marks) about a person in the forum with this key. */
export function forumNotes(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  key: Identifier | Uint8Array,
  subject: Identifier | Uint8Array,
): Promise<RpcResult<OwnStatement[] | null>> {
  return rpc.request('forum.notes', [{ uid, key, subject }]);
}

/** Marks the author's post, comment or statement withdrawn; it stays readable. */
export function withdrawForumItem(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
): Promise<RpcResult<unknown>> {
  return rpc.request('forum.withdraw', [{ uid, hash }]);
}

export interface NewForumComment {
  /** The forum's key. */
  key: Identifier | Uint8Array;
  post: Identifier | Uint8Array;
  /** The comment answered; absent for a top-level comment. */
  replyTo?: Identifier | Uint8Array;
  body: string;
}

/** Publishes a comment on a post; answers the comment's hash. */
export function commentOnPost(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  comment: NewForumComment,
): Promise<RpcResult<{ hash: Identifier } | null>> {
  const args: Record<string, unknown> = { uid, key: comment.key, post: comment.post };
  if (comment.replyTo) args.replyTo = comment.replyTo;
  args.body = comment.body;
  return rpc.request('forum.comment', [args]);
}
