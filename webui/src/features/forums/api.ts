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
