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

/** The user's cursor on one discussion; null before the first read. */
export function getReadCursor(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  discussion: Identifier | Uint8Array,
): Promise<RpcResult<ReadCursorRecord | null>> {
  return rpc.request('readCursor.get', [uid, discussion]);
}

/** Moves the user's cursor on one discussion to `time` (ms); the backend never moves it back. */
export function markReadCursor(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  discussion: Identifier | Uint8Array,
  time: number,
): Promise<RpcResult<unknown>> {
  return rpc.request('readCursor.mark', [uid, discussion, time]);
}
