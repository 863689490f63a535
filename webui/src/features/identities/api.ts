// Identities' page methods: the user's own identities and contacts, and one
// identity by its uid.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** An identity as `identity.list` gives it: own ones carry `privkey` and `hosts`. */
export interface IdentityRecord {
  uid: Identifier;
  name?: string;
  privkey?: unknown;
  hosts?: unknown[];
  [field: string]: unknown;
}

/**
 * One of the user's own identities: the core lists every identity with a
 * `privkey` flag, true for its own and false for contacts, so a present
 * `privkey` alone says nothing.
 */
export function isOwnIdentity(record: { privkey?: unknown } | null | undefined): boolean {
  const key = record?.privkey;
  return key !== undefined && key !== null && key !== false;
}

/** The own identities first (the current one at the head), then the contacts. */
export function listIdentities(rpc: RpcService): Promise<RpcResult<IdentityRecord[]>> {
  return rpc.request('identity.list');
}

export function getIdentity(rpc: RpcService, uid: Identifier | Uint8Array): Promise<RpcResult<IdentityRecord | null>> {
  return rpc.request('identity.get', [uid]);
}
