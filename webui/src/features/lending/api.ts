// Lent storage's page methods: what this device lends to contacts, and the
// user's devices as the shared app state knows them.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A grant of this device; sizes in bytes, quota 0 once stopped. */
export interface Grant {
  uid: Identifier;
  quota?: number;
  used?: number;
}

/** One of the user's devices running the app. */
export interface HostEntry {
  hid: Identifier;
  self?: boolean;
  facts?: { name?: string; type?: string; os?: string; version?: string };
  status?: { backups?: Record<string, { lender?: Identifier; lenderHost?: Identifier; size?: number; time?: number }> };
  settings?: { lending?: Record<string, number> };
  [field: string]: unknown;
}

export function listGrants(rpc: RpcService, luid: Identifier | Uint8Array): Promise<RpcResult<Grant[] | null>> {
  return rpc.request('lending.list', [luid]);
}

/** Sets the contact's quota in bytes; 0 stops lending and keeps what is stored. */
export function setGrant(rpc: RpcService, luid: Identifier | Uint8Array, uid: Identifier | Uint8Array, quota: number): Promise<RpcResult<unknown>> {
  return rpc.request('lending.set', [luid, uid, quota]);
}

/** Ends the grant and deletes what is stored for the contact. */
export function removeGrant(rpc: RpcService, luid: Identifier | Uint8Array, uid: Identifier | Uint8Array): Promise<RpcResult<unknown>> {
  return rpc.request('lending.remove', [luid, uid]);
}

export function listHosts(rpc: RpcService, luid: Identifier | Uint8Array): Promise<RpcResult<HostEntry[] | null>> {
  return rpc.request('appState.hosts', [luid]);
}
