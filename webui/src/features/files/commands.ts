// The desktop commands of files held by the web view: handing picked,
// dropped or pasted files to the blob store, and saving a held file.
import { invoke } from '../../platform/shell';

/** The stored file's record, as the blob store answers an ingest. */
export interface FileRecord {
  hash: string;
  name: string;
  type: string;
  size: number;
}

/** Sends the bytes as the raw body, the name and MIME type as headers. */
export function ingestBytes(bytes: Uint8Array, name: string, type: string): Promise<FileRecord> {
  return invoke('files_ingest_bytes', bytes, { headers: { 'x-file-name': name, 'x-file-type': type } }) as Promise<FileRecord>;
}

/** Opens the save dialog for the held file; truthy when it was written, falsy when cancelled. */
export function exportFile(hash: string, name: string): Promise<unknown> {
  return invoke('files_export', { hash, name });
}

/** Opens the system's open-file dialog and stores what the user chose. */
export function pickFiles(multiple: boolean, filters: readonly string[] | undefined): Promise<FileRecord[]> {
  return invoke('files_pick', { multiple, filters }) as Promise<FileRecord[]>;
}
