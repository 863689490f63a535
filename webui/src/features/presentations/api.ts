// Presentations' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A presentation as the list reads it back. */
export interface PresentationRecord {
  hash?: Identifier;
  uid?: Identifier;
  name?: unknown;
  slides?: unknown;
  settings?: unknown;
  overview?: unknown;
  tags?: unknown;
  description?: unknown;
  members?: unknown;
  parent?: Identifier;
  workspaceName?: unknown;
  write?: Record<string, unknown>;
  [field: string]: unknown;
}

/** Every presentation whose members hold the identity, newest created first. */
export function listPresentations(rpc: RpcService, uid: Identifier | Uint8Array): Promise<RpcResult<PresentationRecord[] | null>> {
  return rpc.request('presentation.list', [uid]);
}
