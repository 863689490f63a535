// Where this app stands among its peers: the local host, the peer
// connections that are up, and this app's own peer ids.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface HostRecord {
  hid?: Identifier;
  [field: string]: unknown;
}

/** A peer connection: the local and remote user, the remote host and app. */
export interface OnlinePeerRecord {
  luid?: Identifier;
  ruid?: Identifier;
  rhid?: Identifier;
  rsid?: Identifier;
  [field: string]: unknown;
}

/** This app as its peers see it: its host and its app id. */
export interface SelfPeerRecord {
  hid?: Identifier;
  sid?: Identifier;
}

export function getHost(rpc: RpcService): Promise<RpcResult<HostRecord>> {
  return rpc.request('host.get');
}

export function listOnlinePeers(rpc: RpcService): Promise<RpcResult<OnlinePeerRecord[]>> {
  return rpc.request('peers.online');
}

export function getSelfPeer(rpc: RpcService): Promise<RpcResult<SelfPeerRecord>> {
  return rpc.request('peer.self');
}
