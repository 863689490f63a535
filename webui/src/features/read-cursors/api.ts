// Read cursors' page methods: how far the user has read each discussion.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface ReadCursorRecord {
  discussionHash?: Identifier;
  lastReadTime?: number;
  [field: string]: unknown;
}

export function listReadCursors(rpc: RpcService, uid: Identifier | Uint8Array): Promise<RpcResult<ReadCursorRecord[]>> {
  return rpc.request('readCursor.list', [uid]);
}
