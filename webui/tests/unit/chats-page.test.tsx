// The Chats view mounted against the fake backend: what it loads and in which
// order it lists it, the search field, the unread marks and the read marks a
// selection sends, a notification's discussion, leaving from the list, and
// what it tells the backend is on screen. The unread rule is checked once for
// the list and the navigation's badge together.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import { discussionRules } from '../../src/components/discussion-composer';
import { DiscussionPage } from '../../src/pages/discussion-page';
import { feedOf, searchFeed } from '../../src/pages/discussion-feed';
import { isUnread, readPositionsFrom } from '../../src/features/read-cursors/unread';
import { countUnread } from '../../src/nav';
import { setDevMode } from '../../src/switches';
import type { IdentityRecord } from '../../src/features/identities/api';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const hexOf = (fill: number) => toHex(id(fill));
const ME = id(0x11);
const me: IdentityRecord = { uid: ME, name: 'Me', privkey: {} };

/** Rules under which members may take themselves off the list. */
const LEAVABLE = { ...discussionRules(), members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: [{ role: 'admin' }, { role: 'member' }] } };
/** The actions the backend lists for the discussion type. */
const DISCUSSION_SPEC = { actions: ['*', 'members', 'members.add', 'members.remove', 'settings', 'uid'].map((key) => ({ key })) };

function discussion(fill: number, fields: Record<string, unknown> = {}) {
  return {
    hash: id(fill),
    uid: id(0x99),
    name: `D${fill.toString(16)}`,
    members: [{ userId: ME, role: 'member' }],
    write: LEAVABLE,
    createdAt: 100,
    latestMessageTime: 0,
    ...fields,
  };
}
const cursor = (fill: number, lastReadTime: number, cursorFill = 0xc0 + fill) => ({ discussionHash: id(fill), lastReadTime, hash: id(cursorFill) });

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

const LOAD = ['comment.tree', 'videoPost.list', 'channel.list', 'discussion.list', 'readCursor.list'];

// jsdom has no media queries: a wide window, both panes side by side.
window.matchMedia ??= ((query: string) =>
  ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);

let page: Mounted;

function serve(lists: { discussions?: unknown[]; cursors?: unknown[]; posts?: unknown[]; comments?: unknown[] }) {
  page.fake
    .answer('comment.tree', lists.comments ?? [])
    .answer('videoPost.list', lists.posts ?? [])
    .answer('channel.list', [])
    .answer('discussion.list', lists.discussions ?? [])
    .answer('readCursor.list', lists.cursors ?? [])
    .answer('notify.viewing', null)
    .answer('readCursor.mark', null)
    .answer('schema.capabilities', DISCUSSION_SPEC)
    // What the open detail asks for itself.
    .answer('discussion.get', null)
    .answer('readCursor.get', null);
}

beforeEach(async () => {
  clearTypeCaches();
  page = await new Mounted().start();
  useMainStore.setState({ identity: me, contacts: [me], contactMap: { [toHex(ME)]: me }, openDiscussion: null });
});
afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {}, openDiscussion: null });
  useViewStore.getState().modal.closeAll();
  useViewStore.getState().aside.closeAll();
  useViewStore.getState().confirm.answer(false);
  for (const t of useViewStore.getState().toast.items) useViewStore.getState().toast.dismiss(t.id);
  vi.restoreAllMocks();
});

/** Mounts the page and waits for its first load to finish. */
async function open(): Promise<void> {
  await page.render(<DiscussionPage />);
  await page.until(() => page.calls('readCursor.list').length === 1);
}

const rows = () =>
  page.all('[data-testid="discussion-page-feed"] > *').map((el) => {
    const card = el.querySelector('[data-testid^="discussion-card-"]');
    if (card) return card.getAttribute('data-testid')!.slice('discussion-card-'.length, 'discussion-card-'.length + 2);
    return el.getAttribute('data-testid') === 'feed-video-post' ? `video:${el.textContent}` : `comment:${el.textContent}`;
  });
const card = (fill: number) => page.byTestId(`discussion-card-${hexOf(fill)}`);
const search = () => page.q<HTMLInputElement>('[data-action="app.search"]');
const detail = () => page.byTestId('discussion-page-main-content')!.textContent;

describe('the unread rule', () => {
  const cases: [string, Record<string, unknown>, unknown[], boolean][] = [
    ['no message is never unread', { latestMessageTime: 0 }, [], false],
    ['a message and no cursor', { latestMessageTime: 500 }, [], true],
    ['read up to the newest message', { latestMessageTime: 500 }, [cursor(1, 500)], false],
    ['read up to 1 ms before it', { latestMessageTime: 500 }, [cursor(1, 499)], true],
    ['a later cursor row wins', { latestMessageTime: 500 }, [cursor(1, 499), cursor(1, 500)], false],
    ['a row without a discussion is skipped', { latestMessageTime: 500 }, [{ lastReadTime: 900 }], true],
    ['a search row carries no time', { latestMessageTime: undefined }, [], false],
  ];
  it.each(cases)('%s', (_, fields, cursors, unread) => {
    const d = discussion(1, fields);
    expect(isUnread(d, readPositionsFrom(cursors))).toBe(unread);
    expect(countUnread([d], cursors)).toBe(unread ? 1 : 0);
  });
});

describe('the feed order', () => {
  it('lists newest first, equal times as discussions, video posts, comments, and a search in its own order', () => {
    const items = feedOf(
      [discussion(1, { latestMessageTime: 0, createdAt: 300 }), discussion(2, { latestMessageTime: 200 }), discussion(3, { latestMessageTime: 500 })],
      [{ hash: id(4), title: 'v', createdAt: 300 }],
      [{ hash: id(5), uid: ME, comment: 'c', createdAt: 300 }, { hash: id(6), uid: ME, comment: 'old', createdAt: 1 }],
    );
    expect(items.map((i) => [i.type, toHex(i.data.hash!).slice(0, 2), i.time])).toEqual([
      ['discussion', '03', 500],
      ['discussion', '01', 300],
      ['videoPost', '04', 300],
      ['comment', '05', 300],
      ['discussion', '02', 200],
      ['comment', '06', 1],
    ]);
    const found = searchFeed([
      { docType: 'comment', hash: id(5), createdAt: 1 },
      { docType: 'discussion', hash: id(1), createdAt: 2 },
      { docType: 'videoPost', hash: id(4), createdAt: 3 },
      { docType: 'forumPost', hash: id(7), createdAt: 4 },
    ]);
    expect(found.map((i) => i.type)).toEqual(['comment', 'discussion', 'videoPost', 'comment']);
  });
});

describe('the Chats view', () => {
  it('loads one list after another and shows the feed with its unread marks', async () => {
    serve({
      discussions: [
        discussion(1, { latestMessageTime: 0, createdAt: 300 }),
        discussion(2, { latestMessageTime: 500 }),
        discussion(3, { latestMessageTime: 400 }),
        discussion(4, { latestMessageTime: 200 }),
      ],
      cursors: [cursor(2, 500), cursor(3, 399)],
      posts: [{ hash: id(0x40), title: 'Clip', createdAt: 300 }],
      comments: [{ hash: id(0x50), uid: ME, comment: 'Hello', createdAt: 300 }],
    });
    await open();
    expect(page.fake.frames.filter((f) => LOAD.includes(f.op as string)).map((f) => [f.op, plain(f.args)])).toEqual([
      ['comment.tree', [null, { depth: 0, limit: 100, skip: 0 }]],
      ['videoPost.list', [{ limit: 50, skip: 0 }]],
      ['channel.list', [{ limit: 100 }]],
      ['discussion.list', [toHex(ME), { limit: 50 }]],
      ['readCursor.list', [toHex(ME)]],
    ]);
    await page.until(() => rows().length === 6);
    expect(rows()).toEqual(['02', '03', '01', 'video:Clip', 'comment:Hello', '04']);
    const unread = (fill: number) => card(fill)!.querySelector('[data-testid="discussion-card-unread"]') !== null;
    expect([1, 2, 3, 4].map(unread)).toEqual([false, false, true, true]);
    expect(card(1)!.querySelector('[data-testid="discussion-card-time"]')).toBeNull();
    expect(card(2)!.querySelector('[data-testid="discussion-card-time"]')).not.toBeNull();
    expect(detail()).toBe('Nothing selected');
  });

  it('logs a list that fails and keeps the previous one', async () => {
    serve({ posts: [{ hash: id(0x40), title: 'Clip', createdAt: 300 }] });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await open();
    await page.until(() => rows().length === 1);
    page.fake.method('videoPost.list', (c) => c.err(500, 'broken'));
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.calls('readCursor.list').length === 2);
    expect(rows()).toEqual(['video:Clip']);
    expect(errors.mock.calls.map((c) => c[0])).toContain('Error getting video posts:');
  });

  it('searches from the third character, drops late answers and reloads the feed below three', async () => {
    serve({ discussions: [discussion(1, { latestMessageTime: 500 })] });
    const held: Call[] = [];
    page.fake.method('search', (c) => {
      if ((c.args as unknown[])[0] === 'tri') held.push(c);
      else c.ack([{ docType: 'comment', hash: id(0x61), comment: 'later', createdAt: 1 }, { docType: 'discussion', hash: id(0x62), name: 'Trip', createdAt: 2 }]);
    });
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    await open();
    await page.type(search(), 'tr');
    await page.settle();
    expect(page.calls('search')).toEqual([]);
    await page.type(search(), 'tri');
    await page.until(() => held.length === 1);
    expect(plain(page.calls('search')[0].args)).toEqual(['tri', { types: ['discussion', 'videoPost', 'comment'], limit: 50 }]);
    await page.type(search(), 'trip');
    await page.until(() => rows().length === 2);
    expect(rows()).toEqual(['comment:later', '62']);
    // The search row is a discussion with no time of its own: never unread.
    expect(card(0x62)!.querySelector('[data-testid="discussion-card-unread"]')).toBeNull();
    held[0].ack([{ docType: 'comment', hash: id(0x63), comment: 'stale', createdAt: 9 }]);
    await page.until(() => logs.mock.calls.length > 0);
    expect(logs.mock.calls[0]).toEqual(['Got search response, but it did not match the current search value:', 'tri', 'trip']);
    expect(rows()).toEqual(['comment:later', '62']);

    const loads = page.calls('readCursor.list').length;
    await page.type(search(), 'tr');
    await page.until(() => page.calls('readCursor.list').length === loads + 1);
    expect(rows()).toEqual(['01']);
  });

  it('logs a refused search and keeps the previous results', async () => {
    serve({});
    page.fake.method('search', (c) => {
      if ((c.args as unknown[])[0] === 'abc') c.ack([{ docType: 'comment', hash: id(0x61), comment: 'kept', createdAt: 1 }]);
      else c.err(300, 'No method found: search');
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await open();
    await page.type(search(), 'abc');
    await page.until(() => rows().length === 1);
    await page.type(search(), 'abcd');
    await page.until(() => errors.mock.calls.some((c) => c[0] === 'Error getting search result:'));
    expect(rows()).toEqual(['comment:kept']);
  });

  it('marks an unread discussion read once when it is selected', async () => {
    serve({ discussions: [discussion(1, { latestMessageTime: 500 }), discussion(2, { latestMessageTime: 300 })], cursors: [cursor(2, 300)] });
    await open();
    await page.until(() => card(1) !== null);
    await page.click(card(1)!.querySelector('[data-testid="discussion-card-open"]'));
    await page.until(() => card(1)!.querySelector('[data-testid="discussion-card-unread"]') === null);
    await page.click(card(2)!.querySelector('[data-testid="discussion-card-open"]'));
    await page.click(card(1)!.querySelector('[data-testid="discussion-card-open"]'));
    await page.settle();
    expect(page.calls('readCursor.mark').map((c) => plain(c.args))).toEqual([[toHex(ME), hexOf(1), 500]]);
    expect(card(1)!.className).toContain('selected');
    expect(detail()).toContain('D1');
  });

  it('reads a message that arrives while its discussion is on screen, and one that came while hidden once shown', async () => {
    serve({ discussions: [discussion(1, { latestMessageTime: 500 })], cursors: [cursor(1, 500)] });
    await open();
    await page.click(card(1)!.querySelector('[data-testid="discussion-card-open"]'));
    const arrives = async (time: number) => {
      page.fake.answer('discussion.list', [discussion(1, { latestMessageTime: time })]);
      await act(async () => useMainStore.getState().document.change());
    };
    await arrives(600);
    await page.until(() => page.calls('readCursor.mark').length === 1);
    await page.settle();
    expect(card(1)!.querySelector('[data-testid="discussion-card-unread"]')).toBeNull();

    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    await arrives(700);
    await page.until(() => card(1)!.querySelector('[data-testid="discussion-card-unread"]') !== null);
    expect(page.calls('readCursor.mark')).toHaveLength(1);
    hidden.mockReturnValue('visible');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    await page.until(() => card(1)!.querySelector('[data-testid="discussion-card-unread"]') === null);
    expect(page.calls('readCursor.mark').map((c) => plain(c.args))).toEqual([
      [toHex(ME), hexOf(1), 600],
      [toHex(ME), hexOf(1), 700],
    ]);
  });

  it('opens the discussion a notification names once a reload lists it', async () => {
    serve({ discussions: [discussion(1)] });
    await open();
    await act(async () => useMainStore.setState({ openDiscussion: id(2) }));
    await page.settle();
    expect(detail()).toBe('Nothing selected');
    expect(useMainStore.getState().openDiscussion).not.toBeNull();
    page.fake.answer('discussion.list', [discussion(1), discussion(2, { latestMessageTime: 700 })]);
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => card(2)?.className.includes('selected') === true);
    expect(useMainStore.getState().openDiscussion).toBeNull();
    expect(detail()).toContain('D2');
    await page.until(() => page.calls('readCursor.mark').length === 1);
  });

  it('tells the backend what is on screen: none, then each selection after none, and none at the end', async () => {
    serve({ discussions: [discussion(1), discussion(2)] });
    await open();
    await page.click(card(1)!.querySelector('[data-testid="discussion-card-open"]'));
    await page.click(card(2)!.querySelector('[data-testid="discussion-card-open"]'));
    await page.render(null);
    await page.until(() => page.calls('notify.viewing').length === 6);
    expect(page.calls('notify.viewing').map((c) => plain(c.args))).toEqual([[null], [null], [hexOf(1)], [null], [hexOf(2)], [null]]);
  });
});

describe('leaving from the list', () => {
  const leaveButton = (fill: number) => page.byTestId(`discussion-leave-${hexOf(fill).slice(0, 8)}`);

  it('offers Leave only where the rules let a member remove themselves', async () => {
    serve({
      discussions: [
        discussion(1, { write: discussionRules() }),
        discussion(2),
        discussion(3, { members: [{ userId: id(0x22), role: 'member' }] }),
        // Inside a workspace whose rules for its discussions keep removals to admins.
        discussion(4, { parent: id(0x70) }),
        // The list has no "may edit" condition: an admin the rules let go may leave too.
        discussion(5, { members: [{ userId: ME, role: 'admin' }] }),
      ],
    });
    page.fake.answer('workspace.get', { hash: id(0x70), write: { $child: { discussion: discussionRules() } } });
    await open();
    await page.until(() => page.calls('workspace.get').length === 1 && leaveButton(4) === null && leaveButton(2) !== null);
    expect([1, 2, 3, 4, 5].map((n) => leaveButton(n) !== null)).toEqual([false, true, false, false, true]);
  });

  it('in developer mode puts Inspect first, and Cursor where the read position has its document', async () => {
    serve({ discussions: [discussion(1), discussion(2)], cursors: [cursor(1, 50)] });
    setDevMode(true);
    try {
      await open();
      await page.until(() => leaveButton(2) !== null);
      const actions = (fill: number) =>
        Array.from(card(fill)!.closest('.swipe-row')!.querySelectorAll('.swipe-row-action')).map((b) => b.getAttribute('data-testid')!.replace(/-[0-9a-f]{8}$/, ''));
      expect(actions(1)).toEqual(['discussion-inspect', 'discussion-cursor', 'discussion-leave']);
      expect(actions(2)).toEqual(['discussion-inspect', 'discussion-leave']);
    } finally {
      setDevMode(false);
    }
  });

  it('asks first, clears the detail when the selected one is left, keeps it for another, and reports a refusal', async () => {
    serve({ discussions: [discussion(1, { name: 'Trip' }), discussion(2, { name: 'Home' })] });
    const edits: unknown[] = [];
    page.fake.method('document.edit', (c) => {
      edits.push(plain(c.args));
      if (edits.length === 3) c.err(403, 'not allowed');
      else c.ack({});
    });
    await open();
    await page.until(() => leaveButton(1) !== null && leaveButton(2) !== null);
    const leave = async (fill: number, answer: boolean) => {
      await page.click(leaveButton(fill));
      await page.until(() => useViewStore.getState().confirm.current !== null);
      const question = useViewStore.getState().confirm.current!;
      await act(async () => useViewStore.getState().confirm.answer(answer));
      return question;
    };

    await page.click(card(1)!.querySelector('[data-testid="discussion-card-open"]'));
    // Leaving another keeps the selection.
    await leave(2, true);
    await page.until(() => edits.length === 1);
    expect(detail()).toContain('Trip');
    // Cancelled: nothing is sent.
    await leave(1, false);
    await page.settle();
    expect(edits.length).toBe(1);

    const question = await leave(1, true);
    expect(question).toMatchObject({ title: 'Leave discussion', message: 'Are you sure you want to leave "Trip"?', confirmText: 'Leave', danger: true });
    await page.until(() => detail() === 'Nothing selected');
    expect(edits[1]).toEqual([toHex(ME), { hash: hexOf(1) }, { $pull: { members: { userId: toHex(ME) } } }]);

    await page.click(card(2)!.querySelector('[data-testid="discussion-card-open"]'));
    await leave(2, true);
    await page.until(() => useViewStore.getState().toast.items.length === 1);
    expect(useViewStore.getState().toast.items[0]).toMatchObject({ type: 'error', message: "Couldn't leave the discussion: not allowed" });
    expect(detail()).toContain('Home');
  });
});
