// Channels' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface ChannelRecord {
  hash?: Identifier;
  name?: string;
  createdAt?: number;
  [field: string]: unknown;
}

export interface ChannelListOptions {
  limit?: number;
  skip?: number;
}

/** The newest channels first. */
export function listChannels(rpc: Pick<RpcService, 'request'>, options: ChannelListOptions): Promise<RpcResult<ChannelRecord[]>> {
  return rpc.request('channel.list', [options]);
}
