// The developer methods: a document as the store keeps it, its edits, and
// the verification of its signatures.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

type Hash = Identifier | Uint8Array;

/** One page of a document's edits. */
export interface DocumentVersions {
  original?: unknown;
  edits?: Record<string, unknown>[];
  states?: unknown[] | null;
  editCount?: number;
}

export interface InspectAnswer {
  hash?: Identifier;
  type?: string | null;
  owner?: Identifier | null;
  created?: number;
  updated?: number;
  raw?: Record<string, unknown> | null;
  rendered?: Record<string, unknown> | null;
  share?: Record<string, unknown> | null;
  signed?: Record<string, unknown>[] | null;
  versions?: DocumentVersions | null;
  [field: string]: unknown;
}

export interface VerifyAnswer {
  valid?: boolean;
  signatures?: unknown;
}

export function inspectDocument(rpc: RpcService, hash: Hash): Promise<RpcResult<InspectAnswer>> {
  return rpc.request('debug.document.inspect', [hash]);
}

export function documentEdits(rpc: RpcService, hash: Hash, limit: number, skip: number): Promise<RpcResult<DocumentVersions>> {
  return rpc.request('debug.document.edits', [hash, limit, skip]);
}

export function verifyDocument(rpc: RpcService, hash: Hash): Promise<RpcResult<VerifyAnswer>> {
  return rpc.request('debug.document.verify', [hash]);
}

/** The stored document, envelope included, or null. */
export function storedDocument(rpc: RpcService, hash: Hash): Promise<RpcResult<Record<string, unknown> | null>> {
  return rpc.request('debug.ds.get', [hash]);
}

/** A stored document with the types and counts of its children. */
export interface StoredNode {
  hash: Identifier;
  doc: Record<string, unknown>;
  children?: { type: string; count: number }[];
}

export interface StoredPage {
  items?: StoredNode[];
  more?: boolean;
}

/** One page of the stored documents of a type, the most recently stored first. */
export function listStored(
  rpc: RpcService,
  type: string | null,
  options: { limit?: number; skip?: number; parent?: Hash },
): Promise<RpcResult<StoredPage | null>> {
  return rpc.request('debug.ds.list', [type, options]);
}
