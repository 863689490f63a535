// Invitations' page methods. An invitation is made as a document of type
// "invite" (`createInvite`); the backend lists them from its rendered tables.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface InviteRecord {
  invitee?: Identifier;
  /** "pending" until the invitee answers. */
  status?: string;
  [field: string]: unknown;
}

export function listInvites(rpc: RpcService): Promise<RpcResult<InviteRecord[]>> {
  return rpc.request('invite.list', []);
}

/**
 * Accepts the invitation as `invitee` (one of the user's own identities);
 * the inviter's device then admits the invitee.
 */
export function acceptInvite(rpc: RpcService, invitee: Identifier | Uint8Array, hash: Identifier | Uint8Array): Promise<RpcResult<unknown>> {
  return rpc.request('invite.accept', [invitee, hash]);
}
