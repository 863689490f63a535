// A discussion's messages on the backend side, answering `comment.tree` slices
// the way the backend orders and bounds them: `sortOrder`, `before`, `after`
// (both exclusive) and `limit`.
import { Identifier } from '../../src/rpc/identifier';
import type { CommentRow } from '../../src/features/comments/api';

export interface SliceOptions {
  sortOrder?: 'asc' | 'desc';
  before?: number;
  after?: number;
  limit?: number;
  depth?: number;
}

/** Message n's creation time; whole seconds leave room for "time ± 1" bounds. */
export const timeOf = (n: number) => n * 1000;

export function messageHash(discussion: number, n: number): Identifier {
  const bytes = new Uint8Array(32);
  bytes[0] = discussion;
  new DataView(bytes.buffer).setUint32(28, n);
  return new Identifier(bytes);
}

export class FakeDiscussion {
  readonly rows: CommentRow[] = [];
  constructor(readonly tag: number, count = 0) {
    this.add(count);
  }

  /** Appends `count` newer messages. */
  add(count: number): void {
    for (let i = 0; i < count; i++) {
      const n = this.rows.length + 1;
      this.rows.push({ hash: messageHash(this.tag, n), uid: messageHash(0xee, 0), comment: `m${n}`, createdAt: timeOf(n) });
    }
  }

  slice(o: SliceOptions): CommentRow[] {
    let list = this.rows.filter(
      (r) => (o.before === undefined || r.createdAt! < o.before) && (o.after === undefined || r.createdAt! > o.after),
    );
    if (o.sortOrder === 'desc') list = list.reverse();
    return list.slice(0, o.limit ?? list.length);
  }
}
