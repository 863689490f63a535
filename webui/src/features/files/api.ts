// Files' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A stored file's meta; `content` says whether its bytes are on this device. */
export interface FileInfo {
  hash?: unknown;
  name?: string;
  type?: string;
  size?: number;
  content?: boolean;
}

export function getFile(rpc: RpcService, hash: Identifier | Uint8Array): Promise<RpcResult<FileInfo>> {
  return rpc.request('file', [hash]);
}

/** A device asked about, as `files.heldBy` answers: whether it is online and which of the files it holds. */
export interface HolderRecord {
  uid?: unknown;
  hid?: unknown;
  sid?: unknown;
  ruid?: unknown;
  rhid?: unknown;
  rsid?: unknown;
  online?: boolean;
  /** The hashes (hexadecimal) the device holds; missing when it could not be asked. */
  held?: string[];
}

/** Asks the given devices ({uid, hid, sid}) which of the files (hexadecimal hashes) they hold. */
export function filesHeldBy(rpc: RpcService, hashes: readonly string[], devices: readonly unknown[]): Promise<RpcResult<HolderRecord[] | null>> {
  return rpc.request('files.heldBy', [hashes, devices]);
}
