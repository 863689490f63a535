// Public cards' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A card as the list gives it: its rendered fields with its hash. */
export interface CardRecord {
  hash?: Identifier;
  [field: string]: unknown;
}

export interface CardListOptions {
  limit?: number;
  skip?: number;
}

/** The cards on this device, the newest first. */
export function listCards(rpc: Pick<RpcService, 'request'>, options: CardListOptions): Promise<RpcResult<CardRecord[]>> {
  return rpc.request('card.list', [options]);
}

/** Asks for the document a card points at; `present` when it is already here. */
export function openCard(
  rpc: Pick<RpcService, 'request'>,
  uid: Identifier | Uint8Array,
  card: Identifier | Uint8Array,
): Promise<RpcResult<{ ref: Identifier; present: boolean }>> {
  return rpc.request('card.open', [uid, card]);
}

/** Brings the public card of the user's document in line with it. */
export function ensureCard(rpc: Pick<RpcService, 'request'>, uid: Identifier | Uint8Array, hash: Identifier | Uint8Array): Promise<RpcResult<unknown>> {
  return rpc.request('card.ensure', [uid, hash]);
}
