// MessageWindow: a moving slice of at most `size` consecutive messages of one
// discussion. A discussion may hold thousands of messages; the page holds only
// the slice around what the user reads, pages older or newer ones in as the
// user scrolls towards an edge, and keeps the message under the user's eye
// still while the slice changes.
//
// Every load passes through one queue, so exactly one step changes the slice
// at a time and each step reads the slice it left behind (`current`), not the
// one last painted. A generation number, raised for each discussion, makes
// steps queued for a discussion the user has left do nothing.
import { commentSlice, type CommentRow, type CommentSliceOptions } from '../features/comments/api';
import type { RpcService } from '../rpc/service';
import { Identifier, toHex } from '../rpc/identifier';

export const WINDOW = {
  size: 80,
  page: 30,
  edgePx: 1200,
  edgeScreens: 2,
  context: 3,
  bottomSlack: 40,
} as const;

/** The most a refresh asks for: a full window and one page beyond it. */
const REFRESH_LIMIT = WINDOW.size + WINDOW.page;

export interface WindowState {
  /** The slice, oldest first. */
  messages: CommentRow[];
  loading: boolean;
  atNewest: boolean;
  atOldest: boolean;
}

interface Box {
  top: number;
  bottom: number;
}

interface ScrollItem {
  getAttribute(name: string): string | null;
  getBoundingClientRect(): Box;
}

/** What the window needs of the scrolling messages area; an HTMLElement is one. */
export interface ScrollArea {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
  getBoundingClientRect(): Box;
  querySelector(selector: string): ScrollItem | null;
  querySelectorAll(selector: string): ArrayLike<ScrollItem>;
}

type Intent =
  | { kind: 'none' }
  | { kind: 'bottom' }
  | { kind: 'unread' }
  | { kind: 'anchor'; key: string; offset: number };

interface Log {
  error(...args: unknown[]): void;
}

const createdAt = (m: CommentRow): number => m.createdAt ?? 0;

/** The key the message elements carry in `data-msg`. */
export function messageKey(m: CommentRow): string {
  const h = m.hash as unknown;
  return h instanceof Identifier || h instanceof Uint8Array ? toHex(h) : String(h);
}

/**
 * Where the "new messages" divider stands: before the first loaded message
 * newer than the read position, and only where the one before it (if loaded)
 * was read. -1 for none, which is always so for a read position of 0 or none.
 */
export function dividerIndex(messages: readonly CommentRow[], readPosition: number | null): number {
  if (readPosition === null || readPosition <= 0) return -1;
  const i = messages.findIndex((m) => createdAt(m) > readPosition);
  if (i < 0) return -1;
  return i === 0 || createdAt(messages[i - 1]) <= readPosition ? i : -1;
}

export class MessageWindow {
  private state: WindowState = { messages: [], loading: true, atNewest: true, atOldest: true };
  /** The slice as the queue last left it; steps read this, never the painted one. */
  private current: WindowState = this.state;
  private listeners = new Set<() => void>();
  private tail: Promise<void> = Promise.resolve();
  private generation = 0;
  private discussion: Identifier | Uint8Array | null = null;
  private busy = false;
  private refreshPending = false;
  private intent: Intent = { kind: 'none' };

  constructor(
    private readonly rpc: Pick<RpcService, 'request'>,
    private readonly area: () => ScrollArea | null,
    private readonly log: Log = console,
  ) {}

  getState = (): WindowState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Settles once every step queued so far has run. */
  settled(): Promise<void> {
    return this.tail;
  }

  /** Starts over on `discussion`, opening around `lastRead` (0 for never read). */
  open(discussion: Identifier | Uint8Array, lastRead: number): void {
    const gen = ++this.generation;
    this.discussion = discussion;
    this.busy = false;
    this.refreshPending = false;
    this.intent = { kind: 'none' };
    this.publish({ messages: [], loading: true, atNewest: true, atOldest: true });
    this.enqueue(() => this.opening(gen, lastRead));
  }

  /** Forgets the discussion: answers still on their way change nothing. */
  close(): void {
    this.generation++;
    this.discussion = null;
  }

  /** The documents changed: reload the slice, once for a burst of changes. */
  refresh(): void {
    if (this.refreshPending || !this.discussion) return;
    this.refreshPending = true;
    const gen = this.generation;
    this.enqueue(async () => {
      this.refreshPending = false;
      await this.refreshing(gen);
    });
  }

  olderPage(): void {
    const s = this.current;
    if (this.busy || s.atOldest || s.messages.length === 0 || !this.discussion) return;
    this.busy = true;
    const gen = this.generation;
    this.enqueue(async () => {
      try {
        const oldest = createdAt(this.current.messages[0]);
        const got = await this.fetch(gen, { sortOrder: 'desc', before: oldest, limit: WINDOW.page });
        if (!got) return;
        this.recordAnchor();
        let messages = [...got.reverse(), ...this.current.messages];
        let { atNewest } = this.current;
        if (messages.length > WINDOW.size) {
          messages = messages.slice(0, WINDOW.size);
          atNewest = false;
        }
        this.publish({ ...this.current, messages, atNewest, atOldest: got.length < WINDOW.page });
      } finally {
        // A step of a discussion already left must not free the new one's pager.
        if (gen === this.generation) this.busy = false;
      }
    });
  }

  newerPage(): void {
    const s = this.current;
    if (this.busy || s.atNewest || s.messages.length === 0 || !this.discussion) return;
    this.busy = true;
    const gen = this.generation;
    this.enqueue(async () => {
      try {
        const held = this.current.messages;
        const newest = createdAt(held[held.length - 1]);
        const got = await this.fetch(gen, { sortOrder: 'asc', after: newest, limit: WINDOW.page });
        if (!got) return;
        this.recordAnchor();
        let messages = [...this.current.messages, ...got];
        let { atOldest } = this.current;
        if (messages.length > WINDOW.size) {
          messages = messages.slice(messages.length - WINDOW.size);
          atOldest = false;
        }
        this.publish({ ...this.current, messages, atOldest, atNewest: got.length < WINDOW.page });
      } finally {
        // A step of a discussion already left must not free the new one's pager.
        if (gen === this.generation) this.busy = false;
      }
    });
  }

  /** The scroll handler of the messages area. */
  onScroll = (): void => {
    this.edgeCheck();
  };

  /**
   * To run after each painted change of `messages` or `loading`, before the
   * screen shows it: applies the scroll the last step asked for, then looks
   * whether the view sits near an edge.
   */
  layout(): void {
    const area = this.area();
    if (!area || this.state.loading) return;
    const intent = this.intent;
    this.intent = { kind: 'none' };
    if (intent.kind === 'bottom') {
      area.scrollTop = area.scrollHeight;
    } else if (intent.kind === 'unread') {
      const divider = area.querySelector('[data-unread]');
      if (divider) area.scrollTop += divider.getBoundingClientRect().top - area.getBoundingClientRect().top;
    } else if (intent.kind === 'anchor') {
      const el = area.querySelector(`[data-msg="${intent.key}"]`);
      if (el) {
        const offset = el.getBoundingClientRect().top - area.getBoundingClientRect().top;
        area.scrollTop += offset - intent.offset;
      }
    }
    this.edgeCheck();
  }

  private edgeCheck(): void {
    const area = this.area();
    if (!area || this.state.loading) return;
    const reach = Math.max(WINDOW.edgePx, WINDOW.edgeScreens * area.clientHeight);
    if (area.scrollTop < reach) this.olderPage();
    else if (area.scrollHeight - area.scrollTop - area.clientHeight < reach) this.newerPage();
  }

  private async opening(gen: number, lastRead: number): Promise<void> {
    const newest = await this.fetch(gen, { sortOrder: 'desc', limit: WINDOW.size });
    if (!newest) return;
    let messages = newest.reverse();
    let atNewest = true;
    let atOldest = messages.length < WINDOW.size;
    if (lastRead > 0 && messages.length === WINDOW.size && createdAt(messages[0]) > lastRead) {
      // The unread part does not fit: open at the first unread one with a
      // little already-read context above it.
      const unreadRoom = WINDOW.size - WINDOW.context;
      const read = await this.fetch(gen, { sortOrder: 'desc', before: lastRead + 1, limit: WINDOW.context });
      if (!read) return;
      const unread = await this.fetch(gen, { sortOrder: 'asc', after: lastRead, limit: unreadRoom });
      if (!unread) return;
      messages = [...read.reverse(), ...unread];
      atNewest = unread.length < unreadRoom;
      atOldest = read.length < WINDOW.context;
    }
    if (gen !== this.generation) return;
    const unread = lastRead > 0 && messages.some((m) => createdAt(m) > lastRead);
    this.intent = { kind: unread ? 'unread' : 'bottom' };
    this.publish({ messages, loading: false, atNewest, atOldest });
  }

  private async refreshing(gen: number): Promise<void> {
    const held = this.current.messages;
    if (held.length === 0) {
      // Nothing held to refresh from (a discussion with no messages yet, or a
      // first read that failed): what is there now is read as on opening,
      // else the first message would wait for the discussion to be opened again.
      const newest = await this.fetch(gen, { sortOrder: 'desc', limit: WINDOW.size });
      if (!newest || newest.length === 0) return;
      this.intent = { kind: 'bottom' };
      this.publish({ messages: newest.reverse(), loading: false, atNewest: true, atOldest: newest.length < WINDOW.size });
      return;
    }
    const wasAtNewest = this.current.atNewest;
    const options: Omit<CommentSliceOptions, 'depth'> = {
      sortOrder: 'asc',
      after: createdAt(held[0]) - 1,
      limit: REFRESH_LIMIT,
    };
    if (!wasAtNewest) options.before = createdAt(held[held.length - 1]) + 1;
    const got = await this.fetch(gen, options);
    if (!got) return;
    this.recordAnchor();
    let messages = got;
    let { atOldest } = this.current;
    // A full answer from a refresh at the newest may stop short of the
    // newest message (a burst of arrivals, a peer's backlog after a sync):
    // the slice no longer reaches it, so the next edge check pages on.
    const atNewest = wasAtNewest ? got.length < REFRESH_LIMIT : this.current.atNewest;
    if (this.intent.kind === 'bottom' && messages.length > WINDOW.size) {
      messages = messages.slice(messages.length - WINDOW.size);
      atOldest = false;
    }
    this.publish({ ...this.current, messages, atOldest, atNewest });
  }

  /** The rows of one read, or null when the discussion moved on or the read failed. */
  private async fetch(gen: number, options: Omit<CommentSliceOptions, 'depth'>): Promise<CommentRow[] | null> {
    const discussion = this.discussion;
    if (gen !== this.generation || !discussion) return null;
    const [err, data] = await commentSlice(this.rpc, discussion, { depth: 1, ...options });
    if (gen !== this.generation) return null;
    if (err || !Array.isArray(data)) {
      this.log.error('comment.tree failed:', err ?? data);
      return null;
    }
    return data;
  }

  /** Remembers what the user looks at, to keep it in place across the next change. */
  private recordAnchor(): void {
    const area = this.area();
    if (!area) {
      this.intent = { kind: 'bottom' };
      return;
    }
    const nearEnd = area.scrollHeight - area.scrollTop - area.clientHeight <= WINDOW.bottomSlack;
    if (nearEnd && this.current.atNewest) {
      this.intent = { kind: 'bottom' };
      return;
    }
    const top = area.getBoundingClientRect().top;
    const items = area.querySelectorAll('[data-msg]');
    for (let i = 0; i < items.length; i++) {
      const box = items[i].getBoundingClientRect();
      const key = items[i].getAttribute('data-msg');
      if (box.bottom > top && key) {
        this.intent = { kind: 'anchor', key, offset: box.top - top };
        return;
      }
    }
    this.intent = { kind: 'bottom' };
  }

  private enqueue(step: () => Promise<void>): void {
    this.tail = this.tail.then(step).catch((e: unknown) => {
      this.log.error('message window:', e);
    });
  }

  private publish(next: WindowState): void {
    this.current = next;
    this.state = next;
    for (const l of this.listeners) l();
  }
}
