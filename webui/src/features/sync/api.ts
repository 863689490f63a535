// Synchronisation's page methods.
import type { RpcResult, RpcService } from '../../rpc/service';

/** The syncs the backend has stopped, as the `sync.stopped` signal also carries them. */
export function listStoppedSyncs(rpc: RpcService): Promise<RpcResult<unknown[]>> {
  return rpc.request('sync.stopped');
}
