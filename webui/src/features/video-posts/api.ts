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
