// File transfers' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A download as the backend reports it (`status`, `progress`, `retryCount`, ...). */
export type DownloadRecord = Record<string, unknown>;

/** The downloads in progress, by the file's hash in hexadecimal. */
export function listTransfers(rpc: RpcService): Promise<RpcResult<Record<string, DownloadRecord>>> {
  return rpc.request('transfer.list');
}

/** Queues downloads of the files; a higher priority goes first. */
export function addTransfers(rpc: RpcService, hashes: readonly (Identifier | Uint8Array | string)[], priority: number): Promise<RpcResult> {
  return rpc.request('transfer.add', [hashes, priority]);
}

/** Queues a failed download again. */
export function retryTransfer(rpc: RpcService, hash: string): Promise<RpcResult> {
  return rpc.request('transfer.retry', [hash]);
}

/** Drops a queued, active or peerless download. */
export function cancelTransfer(rpc: RpcService, hash: string): Promise<RpcResult> {
  return rpc.request('transfer.cancel', [hash]);
}
