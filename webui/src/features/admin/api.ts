// Requests to the platform's dashboard, which asks the user and answers with
// the `admin.response` signal.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** Asks for an identity to use, with access to every contact. */
export function requestIdentityFromAdmin(rpc: RpcService): Promise<RpcResult> {
  return rpc.request('admin.request', ['identity', { contacts: 'all' }]);
}

/** Asks for a request of the kind, for one identity. */
export function requestFromAdmin(rpc: RpcService, kind: string, uid: Identifier | Uint8Array): Promise<RpcResult> {
  return rpc.request('admin.request', [kind, { uid }]);
}
