// Discussions' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';
import { editDocument } from '../documents/api';

/** A discussion as the list gives it; `latestMessageTime` is absent before the first message. */
export interface DiscussionRecord {
  hash?: Identifier;
  latestMessageTime?: number;
  [field: string]: unknown;
}

export interface DiscussionListOptions {
  /** At most this many (the backend's default without it). */
  limit?: number;
  /** After skipping this many. */
  skip?: number;
  /** Only the discussions inside this workspace, joined or not. */
  parent?: Identifier | Uint8Array;
}

/** The user's discussions, the latest activity first. */
export function listDiscussions(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  options: DiscussionListOptions,
): Promise<RpcResult<DiscussionRecord[]>> {
  return rpc.request('discussion.list', [uid, options]);
}

/** One discussion as rendered for the user, or null when it is not (or no longer) there. */
export function getDiscussion(rpc: Pick<RpcService, 'request'>, hash: Identifier | Uint8Array): Promise<RpcResult<DiscussionRecord | null>> {
  return rpc.request('discussion.get', [hash]);
}

/** Adds the user to the discussion's members as a member. */
export function joinDiscussion(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
): Promise<RpcResult<unknown>> {
  return editDocument(rpc, uid, { hash }, { $push: { members: { userId: uid, role: 'member' } } });
}

/** Takes the user out of the discussion's members, from its list or its detail alike. */
export function leaveDiscussion(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
): Promise<RpcResult<unknown>> {
  return editDocument(rpc, uid, { hash }, { $pull: { members: { userId: uid } } });
}
