// Profiles' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A user's profile document's content; `name` is what the page shows for the user. */
export interface ProfileRecord {
  name?: string;
  [field: string]: unknown;
}

/** The user's profile, null when the user has none. */
export function getProfile(rpc: RpcService, uid: Identifier | Uint8Array): Promise<RpcResult<ProfileRecord | null>> {
  return rpc.request('profile.get', [uid]);
}
