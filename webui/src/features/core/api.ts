// The core link's page methods: its state and the stream of the backend's
// signals.
import type { Callback } from '../../rpc/rpc-client';
import type { RpcResult, RpcService } from '../../rpc/service';

/** The core link as `core.status` answers it; `login` is absent while it is "normal". */
export interface CoreStatus {
  connected?: boolean;
  login?: string;
  reason?: string;
}

export function getCoreStatus(rpc: RpcService): Promise<RpcResult<CoreStatus>> {
  return rpc.request('core.status');
}

/**
 * Opens the signal stream: `onSignal` gets ["ok"] first, then one
 * [name, argument...] per signal, until the connection ends. Returns the
 * request's id, 0 without a client.
 */
export function subscribeSignals(rpc: RpcService, onSignal: Callback): number {
  return rpc.requestCallback('signals', [], onSignal);
}
