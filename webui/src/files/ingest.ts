// The one way a file object held by the web view (picked, dropped, pasted)
// reaches the backend's blob store.
import { ingestBytes, type FileRecord } from '../features/files/commands';

export type { FileRecord } from '../features/files/commands';

/** Reads the whole file and stores it; a failing command rejects. */
export async function ingestBrowserFile(file: Pick<File, 'name' | 'type' | 'arrayBuffer'>): Promise<FileRecord> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return ingestBytes(bytes, file.name, file.type);
}
