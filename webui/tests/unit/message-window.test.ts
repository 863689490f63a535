// The moving message window against a backend holding generated messages and
// a laid-out list of fixed-height rows: what it fetches, what slice it holds,
// and where the view stands after each step.
import { describe, expect, it } from 'vitest';
import { MessageWindow, dividerIndex, messageKey, type ScrollArea, type WindowState } from '../../src/message-window/window';
import type { CommentRow } from '../../src/features/comments/api';
import { toHex } from '../../src/rpc/identifier';
import { FakeDiscussion, messageHash, timeOf, type SliceOptions } from '../support/fake-messages';

const ROW = 100;
const DIVIDER = 20;
const VIEW = 500;

interface Item {
  attrs: Record<string, string>;
  y: number;
  h: number;
}

/** The messages area as the detail screen lays it out: one row per message, the divider above the first unread. */
class FakeArea implements ScrollArea {
  readonly clientHeight = VIEW;
  private items: Item[] = [];
  private top = 0;

  get scrollHeight(): number {
    const last = this.items[this.items.length - 1];
    return last ? last.y + last.h : 0;
  }
  get scrollTop(): number {
    return this.top;
  }
  set scrollTop(v: number) {
    this.top = Math.max(0, Math.min(v, Math.max(0, this.scrollHeight - VIEW)));
  }

  render(messages: readonly CommentRow[], divider: number): void {
    this.items = [];
    let y = 0;
    messages.forEach((m, i) => {
      if (i === divider) {
        this.items.push({ attrs: { 'data-unread': '' }, y, h: DIVIDER });
        y += DIVIDER;
      }
      this.items.push({ attrs: { 'data-msg': messageKey(m) }, y, h: ROW });
      y += ROW;
    });
    this.scrollTop = this.top;
  }

  getBoundingClientRect() {
    return { top: 0, bottom: VIEW };
  }
  private view(it: Item) {
    return {
      getAttribute: (n: string) => it.attrs[n] ?? null,
      getBoundingClientRect: () => ({ top: it.y - this.top, bottom: it.y + it.h - this.top }),
    };
  }
  querySelectorAll(selector: string) {
    const name = /^\[([a-z-]+)\]$/.exec(selector)![1];
    return this.items.filter((it) => name in it.attrs).map((it) => this.view(it));
  }
  querySelector(selector: string) {
    const m = /^\[([a-z-]+)(?:="([0-9a-f]+)")?\]$/.exec(selector)!;
    const it = this.items.find((x) => m[1] in x.attrs && (m[2] === undefined || x.attrs[m[1]] === m[2]));
    return it ? this.view(it) : null;
  }

  /** Where message `key` stands from the top of the view, or null when not laid out. */
  offsetOf(key: string): number | null {
    const it = this.items.find((x) => x.attrs['data-msg'] === key);
    return it ? it.y - this.top : null;
  }
  /** The first message visible at the top of the view. */
  topKey(): string {
    return this.items.find((x) => 'data-msg' in x.attrs && x.y + x.h > this.top)!.attrs['data-msg'];
  }
  atBottom(): boolean {
    return this.scrollHeight - this.top - VIEW <= 0;
  }
}

interface Call {
  discussion: string;
  options: SliceOptions;
}

/** A window over fake discussions, painted and laid out after each change as the screen would. */
function setup(discussions: FakeDiscussion[], opts: { area?: boolean } = {}) {
  const calls: Call[] = [];
  const logged: unknown[][] = [];
  const held: (() => void)[] = [];
  let hold = false;
  let failNext = false;
  const rpc = {
    request: async <T>(method: string, args: unknown[] = []) => {
      expect(method).toBe('comment.tree');
      const [parent, options] = args as [Uint8Array, SliceOptions];
      calls.push({ discussion: toHex(parent), options });
      if (hold) await new Promise<void>((r) => held.push(r));
      if (failNext) {
        failNext = false;
        const e = { code: 500, msg: 'broken' };
        return [e, e] as never;
      }
      const d = discussions.find((x) => toHex(parent).startsWith(x.tag.toString(16).padStart(2, '0')));
      return [null, (d ? d.slice(options) : []) as T] as never;
    },
  };
  const area = new FakeArea();
  let lastRead: number | null = null;
  const states: WindowState[] = [];
  const win = new MessageWindow(rpc, () => (opts.area === false ? null : area), { error: (...a) => logged.push(a) });
  win.subscribe(() => {
    const s = win.getState();
    states.push(s);
    area.render(s.messages, dividerIndex(s.messages, lastRead));
    win.layout();
  });
  return {
    win,
    area,
    calls,
    logged,
    states,
    open(d: FakeDiscussion, read: number) {
      lastRead = read;
      win.open(messageHash(d.tag, 1), read);
    },
    hold(on: boolean) {
      hold = on;
    },
    failNext() {
      failNext = true;
    },
    release() {
      held.splice(0).forEach((r) => r());
    },
    /** Until the queue has nothing left, including the steps the last ones started. */
    async idle() {
      for (;;) {
        const tail = win.settled();
        await tail;
        await Promise.resolve();
        if (tail === win.settled()) return;
      }
    },
    /** Scrolls the area as the user would and waits for what the window pages in. */
    async scrollTo(top: number) {
      area.scrollTop = top;
      win.onScroll();
      await this.idle();
    },
    nums: () => win.getState().messages.map((m) => Number(m.comment!.slice(1))),
  };
}

const discussionOf = (tag: number, count: number) => new FakeDiscussion(tag, count);
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

describe('opening', () => {
  it('holds a short discussion whole after one fetch and does not page', async () => {
    const d = discussionOf(1, 50);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    expect(w.calls.map((c) => c.options)).toEqual([{ depth: 1, sortOrder: 'desc', limit: 80 }]);
    expect(w.win.getState()).toMatchObject({ loading: false, atNewest: true, atOldest: true });
    expect(w.nums()).toEqual(range(1, 50));
    expect(w.area.atBottom()).toBe(true);
    w.win.onScroll();
    await w.scrollTo(0);
    expect(w.calls.length).toBe(1);
  });

  it.each([
    // unread count, what the slice opens with, whether it reaches the newest
    { unread: 150, slice: range(48, 127), atNewest: false, fetches: 3 },
    { unread: 80, slice: range(118, 197), atNewest: false, fetches: 3 },
    { unread: 77, slice: range(121, 200), atNewest: true, fetches: 1 },
  ])('opens $unread unread of 200 at the first unread one with three read above', async ({ unread, slice, atNewest, fetches }) => {
    const d = discussionOf(1, 200);
    const read = timeOf(200 - unread);
    const w = setup([d]);
    w.open(d, read);
    await w.win.settled();
    const first = w.states.find((s) => !s.loading)!;
    expect(first.messages.map((m) => m.createdAt! / 1000)).toEqual(slice);
    expect(first).toMatchObject({ atNewest, atOldest: false });
    expect(dividerIndex(first.messages, read)).toBe(3);
    expect(w.calls.slice(0, fetches).map((c) => c.options)).toEqual(
      [
        { depth: 1, sortOrder: 'desc', limit: 80 },
        { depth: 1, sortOrder: 'desc', before: read + 1, limit: 3 },
        { depth: 1, sortOrder: 'asc', after: read, limit: 77 },
      ].slice(0, fetches),
    );
    // The view rests with the first unread message at the top, whatever paging followed.
    await w.idle();
    expect(w.area.offsetOf(messageKey(d.rows[200 - unread]))).toBe(DIVIDER);
  });

  it('leaves the window loading when the first read fails, and logs it', async () => {
    const d = discussionOf(1, 10);
    const w = setup([d]);
    w.failNext();
    w.open(d, 0);
    await w.idle();
    expect(w.win.getState()).toMatchObject({ loading: true, messages: [] });
    expect(w.logged[0][0]).toBe('comment.tree failed:');
  });
});

describe('paging', () => {
  it('scrolling up fetches 30 older, keeps the top message still and drops the 30 newest', async () => {
    const d = discussionOf(1, 200);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    expect(w.nums()).toEqual(range(121, 200));
    w.area.scrollTop = 1000;
    const key = w.area.topKey();
    const before = w.area.offsetOf(key);
    w.win.onScroll();
    await w.idle();
    expect(w.calls[1].options).toEqual({ depth: 1, sortOrder: 'desc', before: timeOf(121), limit: 30 });
    expect(w.nums()).toEqual(range(91, 170));
    expect(w.win.getState()).toMatchObject({ atNewest: false, atOldest: false });
    expect(w.area.offsetOf(key)).toBe(before);
    expect(w.calls.length).toBe(2);
  });

  it('scrolling back down fetches 30 newer and reaches the newest again', async () => {
    const d = discussionOf(1, 200);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    await w.scrollTo(1000);
    await w.scrollTo(w.area.scrollHeight);
    expect(w.calls[2].options).toEqual({ depth: 1, sortOrder: 'asc', after: timeOf(170), limit: 30 });
    expect(w.nums()).toEqual(range(121, 200));
    expect(w.win.getState()).toMatchObject({ atNewest: false, atOldest: false });
    // A full page cannot tell it ended at the newest; one more step near the end does.
    await w.scrollTo(w.area.scrollHeight);
    expect(w.calls[3].options).toEqual({ depth: 1, sortOrder: 'asc', after: timeOf(200), limit: 30 });
    expect(w.win.getState().atNewest).toBe(true);
    expect(w.nums()).toEqual(range(121, 200));
  });

  it('ignores the answer of a step queued for a discussion the user has left', async () => {
    const a = discussionOf(1, 200);
    const b = discussionOf(2, 5);
    const w = setup([a, b]);
    w.open(a, 0);
    await w.idle();
    w.hold(true);
    w.area.scrollTop = 0;
    w.win.onScroll();
    w.win.refresh();
    await Promise.resolve();
    expect(w.calls.at(-1)!.options).toEqual({ depth: 1, sortOrder: 'desc', before: timeOf(121), limit: 30 });
    w.open(b, 0);
    const switched = w.states.length;
    w.hold(false);
    w.release();
    await w.idle();
    expect(w.win.getState().messages.map((m) => m.comment)).toEqual(['m1', 'm2', 'm3', 'm4', 'm5']);
    const ofA = (s: WindowState) => s.messages.some((m) => toHex(m.hash as Uint8Array).startsWith('01'));
    expect(w.states.slice(switched).filter(ofA)).toEqual([]);
    // Nothing after the switch asked about the discussion left behind.
    expect(w.calls.slice(2).map((c) => c.discussion.slice(0, 2))).toEqual(['02']);
  });
});

describe('refresh', () => {
  it('keeps the view at the bottom for a new message while at the bottom', async () => {
    const d = discussionOf(1, 60);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    d.add(1);
    w.win.refresh();
    await w.idle();
    expect(w.calls[1].options).toEqual({ depth: 1, sortOrder: 'asc', after: timeOf(1) - 1, limit: 110 });
    expect(w.nums()).toEqual(range(1, 61));
    expect(w.area.atBottom()).toBe(true);
  });

  it('shows the first messages of a discussion that had none, at the bottom', async () => {
    const d = discussionOf(1, 0);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    expect(w.win.getState()).toMatchObject({ messages: [], loading: false });
    d.add(2);
    w.win.refresh();
    await w.idle();
    expect(w.calls[1].options).toEqual({ depth: 1, sortOrder: 'desc', limit: 80 });
    expect(w.nums()).toEqual([1, 2]);
    expect(w.win.getState()).toMatchObject({ atNewest: true, atOldest: true });
    expect(w.area.atBottom()).toBe(true);
    // Still nothing: the refresh changes nothing.
    const e = discussionOf(2, 0);
    const v = setup([e]);
    v.open(e, 0);
    await v.idle();
    v.win.refresh();
    await v.idle();
    expect(v.states.length).toBe(2);
  });

  it('does not move the view for a new message while reading older ones', async () => {
    const d = discussionOf(1, 60);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    w.area.scrollTop = 2500;
    const key = w.area.topKey();
    d.add(1);
    w.win.refresh();
    await w.idle();
    expect(w.nums()).toEqual(range(1, 61));
    expect(w.area.scrollTop).toBe(2500);
    expect(w.area.offsetOf(key)).toBe(0);
  });

  it('shows every message of a burst larger than a page that arrives at the newest', async () => {
    const d = discussionOf(1, 80);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    d.add(40);
    w.win.refresh();
    await w.idle();
    // The refresh stops at 110 messages, short of the newest; it must not claim the newest.
    const afterRefresh = w.states.find((s) => s.messages.length > 0 && s.messages.at(-1)!.createdAt === timeOf(110));
    expect(afterRefresh).toMatchObject({ atNewest: false });
    expect(w.calls.slice(1).map((c) => c.options)).toEqual([
      { depth: 1, sortOrder: 'asc', after: timeOf(1) - 1, limit: 110 },
      { depth: 1, sortOrder: 'asc', after: timeOf(110), limit: 30 },
    ]);
    expect(w.nums()).toEqual(range(41, 120));
    expect(w.win.getState()).toMatchObject({ atNewest: true, atOldest: false });
  });

  it('refreshes once for a burst of changes and keeps the slice when the read fails', async () => {
    const d = discussionOf(1, 20);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    for (let i = 0; i < 5; i++) w.win.refresh();
    await w.idle();
    expect(w.calls.length).toBe(2);
    d.add(1);
    w.failNext();
    w.win.refresh();
    await w.idle();
    expect(w.nums()).toEqual(range(1, 20));
    expect(w.logged.map((l) => l[0])).toEqual(['comment.tree failed:']);
  });

  it('bounds a refresh away from the newest to the held slice', async () => {
    const d = discussionOf(1, 200);
    const w = setup([d]);
    w.open(d, 0);
    await w.idle();
    await w.scrollTo(1000);
    d.add(5);
    w.win.refresh();
    await w.idle();
    expect(w.calls[2].options).toEqual({ depth: 1, sortOrder: 'asc', after: timeOf(91) - 1, before: timeOf(170) + 1, limit: 110 });
    expect(w.nums()).toEqual(range(91, 170));
    expect(w.win.getState().atNewest).toBe(false);
  });

  it('without a messages area keeps the newest 80 of a large refresh', async () => {
    const d = discussionOf(1, 80);
    const w = setup([d], { area: false });
    w.open(d, 0);
    await w.idle();
    d.add(20);
    w.win.refresh();
    await w.idle();
    expect(w.nums()).toEqual(range(21, 100));
    expect(w.win.getState()).toMatchObject({ atNewest: true, atOldest: false });
  });
});

describe('the new-messages divider', () => {
  const rows = (...times: number[]) => times.map((t) => ({ hash: new Uint8Array(32), uid: new Uint8Array(32), createdAt: t }) as unknown as CommentRow);
  it.each([
    { read: null, times: [900, 1000, 1100], at: -1 },
    { read: 0, times: [900, 1000, 1100], at: -1 },
    { read: 1000, times: [900, 1000, 1100], at: 2 },
    { read: 500, times: [900, 1000, 1100], at: 0 },
    { read: 1100, times: [900, 1000, 1100], at: -1 },
  ])('read position $read over $times stands at $at', ({ read, times, at }) => {
    expect(dividerIndex(rows(...times), read)).toBe(at);
  });
});
