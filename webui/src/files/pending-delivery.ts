// Marks of the files this device sent in the last day that were not yet
// seen delivered, kept in local storage so that the delivery line under the
// sender's attachments survives a reload. Reading prunes old marks without
// writing back; every change writes the whole (pruned) record.
import { STORAGE_KEYS, readStored, writeStored } from '../platform/storage';

/** How long a mark counts as pending. */
export const PENDING_DELIVERY_MS = 86_400_000;

type Marks = Record<string, number>;

function readMarks(now: number): Marks {
  const text = readStored(STORAGE_KEYS.pendingDelivery);
  if (text === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
  const marks: Marks = {};
  for (const [hash, time] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof time === 'number' && now - time < PENDING_DELIVERY_MS) marks[hash] = time;
  }
  return marks;
}

export function markPendingDelivery(hash: string): void {
  const now = Date.now();
  const marks = readMarks(now);
  marks[hash] = now;
  writeStored(STORAGE_KEYS.pendingDelivery, JSON.stringify(marks));
}

export function isPendingDelivery(hash: string): boolean {
  return Object.prototype.hasOwnProperty.call(readMarks(Date.now()), hash);
}

export function clearPendingDelivery(hashes: readonly string[]): void {
  const marks = readMarks(Date.now());
  for (const hash of hashes) delete marks[hash];
  writeStored(STORAGE_KEYS.pendingDelivery, JSON.stringify(marks));
}
