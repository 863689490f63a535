// Workspaces' page methods.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

export interface WorkspaceRecord {
  hash?: Identifier;
  write?: Record<string, unknown>;
  [field: string]: unknown;
}

/** One workspace by its hash, null when this device has none. */
export function getWorkspace(rpc: RpcService, hash: Identifier | Uint8Array): Promise<RpcResult<WorkspaceRecord | null>> {
  return rpc.request('workspace.get', [hash]);
}

/** The workspaces stored for the identity, newest created first. */
export function listWorkspaces(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  options: { limit: number; skip: number },
): Promise<RpcResult<WorkspaceRecord[] | null>> {
  return rpc.request('workspace.list', [uid, options]);
}

/** The types of document a workspace's detail lists under it. */
export type WorkspaceChildType = 'presentation' | 'album' | 'playlist';

/** A presentation, album or playlist as its list gives it. */
export interface WorkspaceChildRecord {
  hash?: Identifier;
  name?: unknown;
  [field: string]: unknown;
}

/** The documents of the type whose parent is the workspace, newest created first. */
export function listWorkspaceChildren(
  rpc: RpcService,
  type: WorkspaceChildType,
  uid: Identifier | Uint8Array,
  parent: Identifier | Uint8Array,
): Promise<RpcResult<WorkspaceChildRecord[] | null>> {
  const args = [uid, { parent }];
  switch (type) {
    case 'presentation':
      return rpc.request('presentation.list', args);
    case 'album':
      return rpc.request('album.list', args);
    case 'playlist':
      return rpc.request('playlist.list', args);
  }
}

/** What anyone may discover about a workspace; blank parts fall back to the workspace's own. */
export interface WorkspacePublicOptions {
  name: string;
  description?: string;
  logo?: { hash: Identifier; name: string; type: string };
  publicMembers: { userId: Identifier; title?: string }[];
}

/** Creates or updates the workspace's one public document. */
export function ensureWorkspacePublic(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  workspace: Identifier | Uint8Array,
  options: WorkspacePublicOptions,
): Promise<RpcResult<{ outcome?: string; public?: Identifier } | null>> {
  return rpc.request('workspacePublic.ensure', [uid, workspace, options]);
}
