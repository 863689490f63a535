// Workspaces' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface WorkspaceRecord {
  hash?: Identifier;
  write?: Record<string, unknown>;
  [field: string]: unknown;
}

/** One workspace by its hash, null when this device has none. */
export function getWorkspace(rpc: RpcService, hash: Uint8Array): Promise<RpcResult<WorkspaceRecord | null>> {
  return rpc.request('workspace.get', [hash]);
}
