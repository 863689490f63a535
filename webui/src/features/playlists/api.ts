// Music playlists' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';
import type { CollectionRecord } from '../collections/record';

/** Every playlist whose members hold the identity, newest created first. */
export function listPlaylists(rpc: RpcService, uid: Identifier | Uint8Array): Promise<RpcResult<CollectionRecord[] | null>> {
  return rpc.request('playlist.list', [uid]);
}
