// The rows the collection lists (albums, playlists) read back.
import type { Identifier } from '../../rpc/identifier';

/** A collection as its list reads it back: its content with `hash`, and the workspace's name when inside one. */
export interface CollectionRecord {
  hash?: Identifier;
  uid?: Identifier;
  name?: unknown;
  description?: unknown;
  members?: unknown;
  parent?: Identifier;
  workspaceName?: unknown;
  write?: Record<string, unknown>;
  [field: string]: unknown;
}
