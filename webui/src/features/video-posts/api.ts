// Video posts' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A video post as the list or a search gives it. */
export interface VideoPostRecord {
  hash?: Identifier;
  /** The channel the post belongs to. */
  parent?: Identifier;
  title?: string;
  createdAt?: number;
  [field: string]: unknown;
}

export interface VideoPostListOptions {
  /** Only the posts of this channel. */
  parent?: Identifier | Uint8Array;
  limit?: number;
  skip?: number;
}

/** The newest video posts first. */
export function listVideoPosts(rpc: Pick<RpcService, 'request'>, options: VideoPostListOptions): Promise<RpcResult<VideoPostRecord[]>> {
  return rpc.request('videoPost.list', [options]);
}

/** A post's comment discussion, or a 404 answer when it has none. */
export function discussionOfPost(
  rpc: Pick<RpcService, 'request'>,
  post: Identifier | Uint8Array,
): Promise<RpcResult<Record<string, unknown> & { hash?: Identifier }>> {
  return rpc.request('discussion.getByParent', [post]);
}
