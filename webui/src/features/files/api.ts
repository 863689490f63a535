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
