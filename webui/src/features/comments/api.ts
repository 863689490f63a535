// Comments' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A comment as the tree gives it. */
export interface CommentRow {
  hash: Identifier;
  uid: Identifier;
  comment?: string;
  files?: { hash: Identifier | Uint8Array; name?: string; type?: string }[];
  replyTo?: Identifier;
  parent?: Identifier;
  share?: unknown;
  write?: Record<string, unknown>;
  createdAt?: number;
  updatedAt?: number;
  [field: string]: unknown;
}

export interface CommentTreeOptions {
  depth: number;
  limit: number;
  skip: number;
}

/** The direct replies to `parent` (the top level for null), newest first. */
export function commentTree(
  rpc: RpcService,
  parent: Identifier | Uint8Array | null,
  options: CommentTreeOptions,
): Promise<RpcResult<CommentRow[]>> {
  return rpc.request('comment.tree', [parent, options]);
}

/** One slice of the direct replies, ordered by creation time. */
export interface CommentSliceOptions {
  depth: number;
  sortOrder: 'asc' | 'desc';
  limit: number;
  /** Only replies created before this time (ms). */
  before?: number;
  /** Only replies created after this time (ms). */
  after?: number;
}

/** A bounded slice of `parent`'s replies around a time, for windowed lists. */
export function commentSlice(
  rpc: Pick<RpcService, 'request'>,
  parent: Identifier | Uint8Array,
  options: CommentSliceOptions,
): Promise<RpcResult<CommentRow[]>> {
  return rpc.request('comment.tree', [parent, options]);
}
