// Full-text search's page method.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A matching document's rendered fields with its hash and type name. */
export interface SearchRow {
  hash?: Identifier;
  docType?: string;
  [field: string]: unknown;
}

export interface SearchOptions {
  /** Document type names to look in. */
  types: string[];
  limit?: number;
  skip?: number;
  /** "local": only what is on this device. */
  scope?: 'local';
}

/** The documents matching `text`, best match first. */
export function search(rpc: Pick<RpcService, 'request'>, text: string, options: SearchOptions): Promise<RpcResult<SearchRow[]>> {
  return rpc.request('search', [text, options]);
}
