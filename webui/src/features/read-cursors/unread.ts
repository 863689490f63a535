// How far the user has read each discussion, and which discussions have
// messages they have not read: the Chats list and the navigation's badge
// count with this one rule.
import { Identifier, toHex } from '../../rpc/identifier';

export interface ReadPosition {
  /** The cursor's last read time (ms). */
  time: number;
  /** The read-cursor document, when known. */
  hash?: Identifier | Uint8Array;
}

/** Hexadecimal discussion hash -> read position. */
export type ReadPositions = Readonly<Record<string, ReadPosition>>;

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || v instanceof Uint8Array;

/** The read positions from `readCursor.list` rows; rows without a discussion are skipped, a later row wins. */
export function readPositionsFrom(rows: readonly unknown[]): Record<string, ReadPosition> {
  const out: Record<string, ReadPosition> = {};
  for (const r of rows) {
    const row = r as { discussionHash?: unknown; lastReadTime?: unknown; hash?: unknown } | null;
    if (!row || !isId(row.discussionHash)) continue;
    const position: ReadPosition = { time: typeof row.lastReadTime === 'number' ? row.lastReadTime : 0 };
    if (isId(row.hash)) position.hash = row.hash;
    out[toHex(row.discussionHash)] = position;
  }
  return out;
}

/**
 * A discussion with a message (a `latestMessageTime` other than 0) that is
 * newer than its read position, or that has no read position at all.
 */
export function isUnread(discussion: { hash?: unknown; latestMessageTime?: unknown }, positions: ReadPositions): boolean {
  const latest = discussion.latestMessageTime;
  if (typeof latest !== 'number' || latest === 0) return false;
  const position = isId(discussion.hash) ? positions[toHex(discussion.hash)] : undefined;
  return position === undefined || latest > position.time;
}
