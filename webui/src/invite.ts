// Invitations: one way for every screen to invite someone, so that all of
// them carry the same fields, write rules and share policy. The invitation is
// shared with exactly the inviter and the invitee; the invitee answers by
// changing its status.
import { Identifier, toHex } from './rpc/identifier';
import type { RpcError, RpcService } from './rpc/service';
import { addDocument } from './features/documents/api';

export interface InviteContext {
  /** The document the invitation is for. */
  hash: Identifier | Uint8Array;
  /** Its type: "discussion", "workspace", "channel", "album" ... */
  type: string;
  /** Its name at the time of inviting. */
  name: string;
}

const GRANT = { license: 'SRL' } as const;

/**
 * Creates one invitation document (inviting twice creates two). Shows
 * nothing: the caller reports the error record, or null on success.
 */
export async function createInvite(
  rpc: RpcService,
  inviter: Identifier | Uint8Array,
  invitee: Identifier | Uint8Array,
  context: InviteContext,
): Promise<RpcError | null> {
  const content = {
    context: Identifier.from(context.hash),
    contextType: context.type,
    contextName: context.name,
    invitee: Identifier.from(invitee),
    status: 'pending',
    write: {
      '*': 'uid',
      status: 'invitee',
      profileHash: 'invitee',
      $delete: ['uid', 'invitee'],
    },
    share: {
      users: {
        [toHex(inviter)]: { ...GRANT },
        [toHex(invitee)]: { ...GRANT },
      },
    },
  };
  const [err] = await addDocument(rpc, Identifier.from(inviter), 'invite', content);
  return err;
}
