// Desktop notifications' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/**
 * Tells the backend which item is on screen (null: none), so that it raises
 * no new-message notification for it.
 */
export function notifyViewing(rpc: Pick<RpcService, 'request'>, hash: Identifier | Uint8Array | null): Promise<RpcResult<null>> {
  return rpc.request('notify.viewing', [hash]);
}
