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
