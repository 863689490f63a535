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

/** The page of channels the channel forms offer to post under. */
export const CHANNEL_CHOICES = { limit: 100 } as const;

/**
 * Hands the document to a new owner: `<type>.update` [caller, hash as hex,
 * {uid: new owner}]. Only channels have such a method; another type gets the
 * error the backend gives for a method it does not have.
 */
export function transferOwnership(
  rpc: Pick<RpcService, 'request'>,
  type: string,
  caller: Identifier | Uint8Array,
  hashHex: string,
  owner: Identifier | Uint8Array,
): Promise<RpcResult<unknown>> {
  if (type === 'channel') return rpc.request('channel.update', [caller, hashHex, { uid: owner }]);
  return Promise.resolve([{ code: 404, msg: `No method found: ${type}.update` }, { code: 404, msg: `No method found: ${type}.update` }]);
}

/** A user's subscription to a channel. */
export interface SubscriptionRecord {
  hash?: Identifier;
  channelHash?: Identifier;
  [field: string]: unknown;
}

/** The user's subscriptions, newest first; each names its channel by `channelHash` only. */
export function listSubscriptions(rpc: Pick<RpcService, 'request'>, uid: Identifier | Uint8Array): Promise<RpcResult<SubscriptionRecord[]>> {
  return rpc.request('subscription.list', [uid]);
}

/** Whether the user subscribes to the channel, with the subscription's hash when so. */
export function checkSubscription(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  channel: Identifier | Uint8Array,
): Promise<RpcResult<{ subscribed: boolean; hash?: Identifier }>> {
  return rpc.request('subscription.check', [uid, channel]);
}
