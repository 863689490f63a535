// Backups' page methods: the recovery words, the export to a file or to a
// contact who lends storage, the backups kept at contacts, and restores.
// Recovery words pass through here; the RPC service keeps every `backup.`
// frame out of its logs.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';

/** A device of a contact that lends this user storage; sizes in bytes. */
export interface Lender {
  uid: Identifier;
  hid: Identifier;
  used?: number;
  quota?: number;
}

export type RemoteBackupState = 'available' | 'offline' | 'notLending' | 'missing';

/** A backup one of the user's devices stored at a contact. */
export interface RemoteBackup {
  uid: Identifier;
  hid: Identifier;
  hash: Identifier;
  time?: number;
  size?: number;
  state?: RemoteBackupState | string;
  madeBy?: { self?: boolean; name?: string };
}

/** New words to show, words to enter, or a backup key that already exists. */
export interface BackupSetup {
  words?: string[];
  needWords?: boolean;
  ready?: boolean;
}

/** Hex hashes of damaged files the backup left out. */
type LeftOut = { leftOut?: string[] };

export type FileExport = { ds?: number; files?: number; fileBytes?: number } & LeftOut;
export type ContactExport = { size?: number } & LeftOut;

export interface RestoreOutcome {
  asOf?: number;
  accepted?: number;
  duplicate?: number;
  rejected?: number;
  unknownSigners?: unknown[];
  [field: string]: unknown;
}

/** The devices of contacts that lend this user storage (online ones are asked). */
export function listLenders(rpc: RpcService): Promise<RpcResult<Lender[] | null>> {
  return rpc.request('storage.lenders', []);
}

/** The backups the user's devices stored at contacts, with their state now. */
export function listRemoteBackups(rpc: RpcService, luid: Identifier | Uint8Array): Promise<RpcResult<RemoteBackup[] | null>> {
  return rpc.request('backup.list', [luid]);
}

export function setUpBackups(rpc: RpcService): Promise<RpcResult<BackupSetup>> {
  return rpc.request('backup.setup', []);
}

/** The typed copy of the new words: [position, word as typed], positions ascending. */
export function confirmWords(rpc: RpcService, typed: [number, string][]): Promise<RpcResult<unknown>> {
  return rpc.request('backup.confirm', [typed]);
}

/** The words this app already has, as the user typed them. */
export function adoptWords(rpc: RpcService, phrase: string): Promise<RpcResult<unknown>> {
  return rpc.request('backup.words', [phrase]);
}

export function exportBackup(rpc: RpcService, path: string): Promise<RpcResult<FileExport | null>> {
  return rpc.request('backup.export', [path]);
}

export function exportBackupTo(
  rpc: RpcService,
  luid: Identifier | Uint8Array,
  uid: Identifier | Uint8Array,
  hid: Identifier | Uint8Array,
): Promise<RpcResult<ContactExport | null>> {
  return rpc.request('backup.exportTo', [luid, uid, hid]);
}

export function restoreBackup(rpc: RpcService, path: string, phrase: string): Promise<RpcResult<RestoreOutcome | null>> {
  return rpc.request('backup.restore', [path, phrase]);
}

export function restoreBackupFrom(
  rpc: RpcService,
  uid: Identifier | Uint8Array,
  hid: Identifier | Uint8Array,
  hash: Identifier | Uint8Array,
  phrase: string,
): Promise<RpcResult<RestoreOutcome | null>> {
  return rpc.request('backup.restoreFrom', [uid, hid, hash, phrase]);
}
