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

/** Replaces the document's whole content, as an edit signed by `owner`. */
export function saveDocument(
  rpc: RpcService,
  owner: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
  content: Record<string, unknown>,
): Promise<RpcResult<unknown>> {
  return rpc.request('document.save', [owner, hash, content]);
}
