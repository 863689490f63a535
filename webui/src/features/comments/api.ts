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
