// Documents' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** What `document.add` answers: the new document's hash. */
export interface AddedDocument {
  hash?: Identifier;
  [field: string]: unknown;
}

/** Creates a document of the type, owned and signed by `owner`, with the content as given. */
export function addDocument(
  rpc: RpcService,
  owner: Identifier | Uint8Array,
  type: string,
  content: Record<string, unknown>,
): Promise<RpcResult<AddedDocument>> {
  return rpc.request('document.add', [owner, type, content]);
}

/**
 * Makes the content the document's new version; answers the new hash, or
 * null when nothing changed.
 */
export function saveDocument(
  rpc: RpcService,
  owner: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
  content: Record<string, unknown>,
): Promise<RpcResult<Identifier | null>> {
  return rpc.request('document.save', [owner, hash, content]);
}

/** Moves the document to the trash, as a signed edit by `owner`. */
export function deleteDocument(rpc: RpcService, owner: Identifier | Uint8Array, hash: Identifier | Uint8Array): Promise<RpcResult<unknown>> {
  return rpc.request('document.delete', [owner, hash]);
}

/** Removes the document and its descendants from this device only. */
export function purgeDocument(rpc: RpcService, hash: Identifier | Uint8Array): Promise<RpcResult<unknown>> {
  return rpc.request('document.purge', [hash]);
}

/** Applies `update` ({$set: …}) to the document the filter names, as an edit signed by `owner`. */
export function editDocument(
  rpc: RpcService,
  owner: Identifier | Uint8Array,
  filter: Record<string, unknown>,
  update: Record<string, unknown>,
): Promise<RpcResult<unknown>> {
  return rpc.request('document.edit', [owner, filter, update]);
}

/** The stored document (envelope and content fields), or null when this device does not hold it. */
export function getDocument(rpc: RpcService, hash: Identifier | Uint8Array | string): Promise<RpcResult<Record<string, unknown> | null>> {
  return rpc.request('document.get', [hash]);
}

/** A deleted document as the trash lists it. */
export interface TrashItem {
  hash: Identifier;
  type?: string;
  content?: Record<string, unknown>;
  /** Unix milliseconds. */
  deletedAt?: number;
  deletedBy?: unknown;
}

/** The deleted documents this device keeps, at most `limit` of them. */
export function listTrash(rpc: RpcService, options: { limit: number }): Promise<RpcResult<TrashItem[] | null>> {
  return rpc.request('trash.list', [options]);
}

/** Restores the deleted document with everything deleted together with it; answers the restored roots. */
export function restoreFromTrash(
  rpc: RpcService,
  owner: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
): Promise<RpcResult<{ restored?: (Identifier | Uint8Array)[] } | null>> {
  return rpc.request('trash.restore', [owner, hash]);
}
