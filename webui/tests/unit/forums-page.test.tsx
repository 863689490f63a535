// The Forums view mounted against the fake backend: the list's loading and
// empty states, the new-forum and new-post dialogs (their limits, the order
// of the creating calls and where a failure stops them), unfollowing, the
// fall back to the list when the open forum is gone, and where forum links
// lead.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, useContext } from 'react';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { ForumsPage, resolveForumLink, type LinkTarget } from '../../src/pages/forums-page';
import { NewForumDialog } from '../../src/components/forums/new-forum-dialog';
import { NewPostDialog } from '../../src/components/forums/new-post-dialog';
import { ForumLinkContext } from '../../src/components/forums/forum-text';
import type { FollowedForum } from '../../src/components/forums/types';
import type { IdentityRecord } from '../../src/features/identities/api';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const ME = id(0x11);
const me: IdentityRecord = { uid: ME, name: 'Me', privkey: {} };
const LICENSE = id(0x1c);
const OTHER_LICENSE = id(0x2c);

function forum(fill: number, fields: Partial<FollowedForum> = {}): FollowedForum {
  return { key: id(fill), title: `F${fill}`, description: '', license: LICENSE, followedAt: 1, posts: 0, lastActivity: 0, ...fields };
}
const post = (fill: number, fields: Record<string, unknown> = {}) => ({
  _type: 'forumPost',
  uid: id(0x22),
  forum: id(0xf1),
  license: LICENSE,
  title: `P${fill}`,
  body: 'text',
  withdrawn: false,
  createdAt: 5,
  ...fields,
});
const comment = (postFill: number, fields: Record<string, unknown> = {}) => ({
  _type: 'forumComment',
  uid: id(0x33),
  forum: id(0xf1),
  license: LICENSE,
  post: id(postFill),
  body: 'a comment',
  ...fields,
});

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

let page: Mounted;
const view = () => useViewStore.getState();
const toasts = () => view().toast.items.map((t) => [t.type, t.message]);
const text = (testid: string) => page.byTestId(testid)?.textContent;
const args = (op: string) => page.calls(op).map((c) => plain(c.args));

beforeEach(async () => {
  page = await new Mounted().start();
  useMainStore.setState({ identity: me, contacts: [me], contactMap: { [toHex(ME)]: me } });
});
afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {} });
  view().modal.closeAll();
  view().confirm.answer(false);
  for (const t of view().toast.items) view().toast.dismiss(t.id);
});

/** The documents `document.get` holds, by the hash's hexadecimal text. */
function holding(docs: Record<string, unknown>) {
  page.fake.method('document.get', (call) => {
    const [hash] = call.args as Identifier[];
    call.ack(docs[toHex(hash)] ?? null);
  });
}

describe('where a forum link leads', () => {
  const FOLLOWED = [forum(0xf1), forum(0xf2, { license: OTHER_LICENSE })];
  type Case = [string, Record<number, unknown>, number, (r: LinkTarget) => void];
  const notice = (message: string) => (r: LinkTarget) => expect(r).toEqual({ kind: 'notice', message });
  const missing = notice("That isn't here yet — it hasn't arrived on this device, or it isn't a forum post.");
  const cases: Case[] = [
    [
      'a post of a followed forum opens with the page-built item',
      { 0x01: post(1, { crossOf: id(0x09), updatedAt: 7, withdrawn: 'yes' }) },
      0x01,
      (r) => {
        expect(r.kind).toBe('post');
        if (r.kind !== 'post') return;
        expect(toHex(r.forum.key)).toBe(toHex(id(0xf1)));
        expect(r.highlight).toBeUndefined();
        expect(plain(r.post)).toEqual(
          plain({ hash: id(1), uid: id(0x22), forum: id(0xf1), license: LICENSE, crossOf: id(0x09), title: 'P1', body: 'text', withdrawn: false, commentCount: 0, createdAt: 5, updatedAt: 7 }),
        );
      },
    ],
    [
      'a comment opens its post with itself highlighted',
      { 0x01: post(1, { title: undefined, body: undefined, createdAt: undefined, withdrawn: true }), 0x05: comment(1) },
      0x05,
      (r) => {
        expect(r.kind === 'post' && [toHex(r.post.hash), toHex(r.highlight!), r.post.title, r.post.body, r.post.createdAt, r.post.withdrawn]).toEqual([
          toHex(id(1)),
          toHex(id(5)),
          '',
          '',
          0,
          true,
        ]);
      },
    ],
    ['a comment whose post lies in another forum', { 0x01: post(1, { forum: id(0xf2) }), 0x05: comment(1) }, 0x05, missing],
    ['a comment whose post is under another licence', { 0x01: post(1, { license: OTHER_LICENSE }), 0x05: comment(1) }, 0x05, missing],
    ['a comment whose post is not held', { 0x05: comment(1) }, 0x05, missing],
    ['a document that is not held', {}, 0x01, missing],
    ['a document that is not a forum post', { 0x01: post(1, { _type: 'comment' }) }, 0x01, missing],
    ['a post of a forum not followed', { 0x01: post(1, { forum: id(0xf9), title: 'Hello' }) }, 0x01, notice('“Hello” is in a forum you don\'t follow.')],
    ['a post whose forum field is no identifier', { 0x01: post(1, { forum: 'f1' }) }, 0x01, notice('“P1” is in a forum you don\'t follow.')],
    ['a post under another licence than its followed forum', { 0x01: post(1, { forum: id(0xf2) }) }, 0x01, missing],
  ];
  it.each(cases)('%s', async (_, docs, open, check) => {
    holding(Object.fromEntries(Object.entries(docs).map(([k, v]) => [toHex(id(Number(k))), v])));
    check(await resolveForumLink(page.rpc, id(open), FOLLOWED));
  });

  it('stops at a failed fetch, of the comment or of its post, with the error toast', async () => {
    for (const failing of [0x05, 0x01]) {
      page.fake.method('document.get', (call) => {
        const [hash] = call.args as Identifier[];
        if (toHex(hash) === toHex(id(failing))) call.err(500, 'disk');
        else call.ack(comment(1));
      });
      expect(await resolveForumLink(page.rpc, id(5), FOLLOWED)).toEqual({ kind: 'failed' });
      expect(toasts()).toEqual([['error', "Couldn't load the post: disk"]]);
      view().toast.dismiss(view().toast.items[0].id);
    }
  });

  it('does nothing outside the Forums view', async () => {
    let open: ((id: Identifier) => void) | undefined;
    function Probe() {
      open = useContext(ForumLinkContext).openDocument;
      return null;
    }
    await page.render(<Probe />);
    open!(id(1));
    await page.settle();
    expect(page.calls('document.get')).toEqual([]);
  });
});

describe('the list of followed forums', () => {
  it('says "Loading…" until the first answer, then the empty text, also after an error', async () => {
    const held: Call[] = [];
    page.fake.method('forum.list', (call) => void held.push(call));
    await page.render(<ForumsPage />);
    await page.until(() => held.length === 1);
    expect(args('forum.list')).toEqual([[{ uid: toHex(ME) }]]);
    expect(text('forums-empty')).toBe('Loading…');
    await act(async () => held[0].err(500, 'boom'));
    await page.until(() => text('forums-empty') !== 'Loading…');
    expect(text('forums-empty')).toBe("You don't follow any forums yet. Start one, or find forums your contacts announced in Discover.");
    expect(toasts()).toEqual([['error', "Couldn't load your forums: boom"]]);
  });

  it('keeps the list on a failed reload and shows a forum without posts as "0 posts · no posts yet"', async () => {
    let fail = false;
    page.fake.method('forum.list', (call) => (fail ? call.err(500, 'gone') : call.ack([forum(0xf1, { description: 'About' }), forum(0xf2, { posts: 3, lastActivity: Date.now() })])));
    await page.render(<ForumsPage />);
    await page.until(() => page.byTestId('forum-list') !== null);
    const row = (fill: number) => page.byTestId(`forum-${toHex(id(fill)).slice(0, 8)}`)!;
    expect(row(0xf1).querySelector('.forum-meta')!.textContent).toBe('0 posts · no posts yet');
    expect(row(0xf1).textContent).toContain('About');
    expect(row(0xf2).querySelector('.forum-meta')!.textContent).toBe('3 posts · active Just now');
    fail = true;
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.calls('forum.list').length === 2 && toasts().length === 1);
    expect(page.all('[data-testid="forum-list"] li')).toHaveLength(2);
  });

  it('sends nothing without an identity', async () => {
    useMainStore.setState({ identity: null });
    page.fake.answer('forum.list', []);
    await page.render(<ForumsPage />);
    await page.settle();
    expect(page.calls('forum.list')).toEqual([]);
    expect(text('forums-empty')).toBe('Loading…');
  });
});

describe('the new forum dialog', () => {
  /** The dialog on a stack with one entry below it, so closing shows as the stack going back to one. */
  async function openDialog() {
    view().modal.open(<p />);
    view().modal.open(<NewForumDialog />);
    await page.render(<NewForumDialog />);
  }
  const create = () => page.q<HTMLButtonElement>('[data-action="form.submit"]')!;

  it('keeps Create off for a title of spaces, holds the fields to their limits and shows the fixed licence', async () => {
    await openDialog();
    expect(create().disabled).toBe(true);
    await page.type(page.byTestId<HTMLInputElement>('forum-title-input'), '   ');
    expect(create().disabled).toBe(true);
    expect(page.byTestId<HTMLInputElement>('forum-title-input')!.maxLength).toBe(120);
    expect(page.byTestId<HTMLTextAreaElement>('forum-description-input')!.maxLength).toBe(1000);
    expect(document.activeElement).toBe(page.byTestId('forum-title-input'));
    expect(page.q('#forum-title')).toBe(page.byTestId('forum-title-input'));
    expect(page.q('#forum-description')).toBe(page.byTestId('forum-description-input'));
    expect(text('forum-license')).toBe('CC BY 4.0 · irrevocable');
    await page.type(page.byTestId<HTMLInputElement>('forum-title-input'), ' T ');
    expect(create().disabled).toBe(false);
  });

  const steps = ['forum.announce', 'forum.key', 'forum.follow'];
  const failures: [string, string][] = [
    ['forum.announce', "Couldn't create the forum: forum title is longer than 120 characters"],
    ['forum.key', "Couldn't create the forum: forum title is longer than 120 characters"],
    ['forum.follow', "Couldn't follow the forum: forum title is longer than 120 characters"],
  ];
  it.each(failures)('stops at a failing %s with its toast and stays open', async (failing, message) => {
    for (const op of steps)
      page.fake.method(op, (call) => (op === failing ? call.err(400, 'forum title is longer than 120 characters') : call.ack(op === 'forum.key' ? { key: id(0xf1), license: LICENSE } : null)));
    await openDialog();
    await page.type(page.byTestId<HTMLInputElement>('forum-title-input'), 'T');
    await page.click(create());
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual([['error', message]]);
    expect(page.fake.frames.filter((f) => steps.includes(f.op as string)).map((f) => f.op)).toEqual(steps.slice(0, steps.indexOf(failing) + 1));
    expect(view().modal.stack).toHaveLength(2);
    expect(create().disabled).toBe(false);
  });

  it('announces, asks the key and follows, in that order, with trimmed texts; then says so and closes', async () => {
    page.fake.answer('forum.announce', null).answer('forum.key', { key: id(0xf1), license: LICENSE }).answer('forum.follow', { key: id(0xf1) });
    await openDialog();
    await page.type(page.byTestId<HTMLInputElement>('forum-title-input'), '  T  ');
    await page.type(page.byTestId<HTMLTextAreaElement>('forum-description-input'), ' About \n');
    await page.click(create());
    await page.until(() => toasts().length === 1);
    expect(page.fake.frames.filter((f) => steps.includes(f.op as string)).map((f) => [f.op, plain(f.args)])).toEqual([
      ['forum.announce', [{ uid: toHex(ME), title: 'T', description: 'About' }]],
      ['forum.key', [{ title: 'T', description: 'About' }]],
      ['forum.follow', [{ uid: toHex(ME), title: 'T', description: 'About', license: toHex(LICENSE) }]],
    ]);
    expect(toasts()).toEqual([['success', 'Forum “T” created']]);
    expect(view().modal.stack).toHaveLength(1);
  });
});

describe('the new post dialog', () => {
  const publish = () => page.q<HTMLButtonElement>('[data-action="form.submit"]')!;
  async function openDialog() {
    view().modal.open(<p />);
    view().modal.open(<p />);
    await page.render(<NewPostDialog forum={forum(0xf1, { title: 'News' })} />);
  }

  it('names the forum, keeps Publish off for a title of spaces and holds the fields to their limits', async () => {
    await openDialog();
    expect(page.q('h2')!.textContent).toBe('New post in “News”');
    await page.type(page.byTestId<HTMLInputElement>('forum-post-title-input'), '  ');
    expect(publish().disabled).toBe(true);
    expect(page.byTestId<HTMLInputElement>('forum-post-title-input')!.maxLength).toBe(300);
    expect(page.byTestId<HTMLTextAreaElement>('forum-post-body-input')!.maxLength).toBe(40000);
    expect(page.byTestId<HTMLTextAreaElement>('forum-post-body-input')!.rows).toBe(8);
    expect(document.activeElement).toBe(page.byTestId('forum-post-title-input'));
    expect(page.byTestId('forum-markdown-hint')).not.toBeNull();
  });

  it('sends the title trimmed and the body as typed; a refusal keeps the dialog and its texts, success closes it', async () => {
    let refuse = true;
    page.fake.method('forum.post', (call) => (refuse ? call.err(400, 'not following this forum') : call.ack({ hash: id(0x77) })));
    await openDialog();
    await page.type(page.byTestId<HTMLInputElement>('forum-post-title-input'), '  Hi  ');
    await page.type(page.byTestId<HTMLTextAreaElement>('forum-post-body-input'), '  body\n\n');
    await page.click(publish());
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual([['error', "Couldn't publish the post: not following this forum"]]);
    expect(args('forum.post')).toEqual([[{ uid: toHex(ME), key: toHex(id(0xf1)), title: 'Hi', body: '  body\n\n' }]]);
    expect(view().modal.stack).toHaveLength(2);
    expect(page.byTestId<HTMLInputElement>('forum-post-title-input')!.value).toBe('  Hi  ');
    refuse = false;
    await page.click(publish());
    await page.until(() => view().modal.stack.length === 1);
    expect(page.calls('forum.post')).toHaveLength(2);
    expect(toasts()).toHaveLength(1);
  });
});

describe('a forum opened from the list', () => {
  const POSTS = [
    { hash: id(0x71), uid: ME, forum: id(0xf1), license: LICENSE, title: 'Hello', body: '', withdrawn: false, commentCount: 1, createdAt: Date.now() },
    { hash: id(0x72), uid: id(0x22), forum: id(0xf1), license: LICENSE, crossOf: id(0x70), title: 'Gone', body: '', withdrawn: true, commentCount: 0, createdAt: Date.now() },
  ];
  let followed: FollowedForum[];

  beforeEach(() => {
    followed = [forum(0xf1, { title: 'News' })];
    page.fake.method('forum.list', (call) => call.ack(followed));
    // What an opened post asks for itself.
    page.fake.answer('forum.comments', []).answer('forum.statements', []).answer('profile.get', null);
  });

  async function openForum(posts: unknown[] = POSTS) {
    page.fake.answer('forum.posts', posts);
    await page.render(<ForumsPage />);
    await page.until(() => page.byTestId('forum-list') !== null);
    await page.click(page.byTestId(`forum-${toHex(id(0xf1)).slice(0, 8)}`));
    await page.until(() => page.calls('forum.posts').length === 1 && page.byTestId('forum-posts-empty')?.textContent !== 'Loading…');
  }
  const row = (fill: number) => page.byTestId(`forum-post-${toHex(id(fill)).slice(0, 8)}`)!;

  it('lists the posts as the backend orders them, a withdrawn title hidden, a cross-post badged with its original', async () => {
    await openForum();
    expect(args('forum.posts')).toEqual([[{ uid: toHex(ME), key: toHex(id(0xf1)), limit: 200 }]]);
    expect(page.all('[data-testid="forum-posts"] li').map((li) => li.querySelector('.forum-meta')!.textContent)).toEqual([
      'Me · Just now · 1 comment',
      '22222222… · Just now · No comments' + 'cross-post',
    ]);
    expect(row(0x71).querySelector('.forum-row-title')!.textContent).toBe('Hello');
    expect(row(0x72).querySelector('.forum-withdrawn')!.textContent).toBe('withdrawn by author');
    expect(row(0x72).textContent).not.toContain('Gone');
    expect(page.all('[data-action="forum.post.original"]')).toHaveLength(1);
    await page.click(page.byTestId('forum-back'));
    expect(page.byTestId('forum-list')).not.toBeNull();
    await page.click(page.byTestId(`forum-${toHex(id(0xf1)).slice(0, 8)}`));
    await page.click(row(0x71));
    expect(page.byTestId('forum-post')!.textContent).toContain('Hello');
  });

  it('says "Loading…", then that there are no posts; a failed reload keeps the posts with its toast', async () => {
    const held: Call[] = [];
    page.fake.method('forum.posts', (call) => void held.push(call));
    await page.render(<ForumsPage />);
    await page.until(() => page.byTestId('forum-list') !== null);
    await page.click(page.byTestId(`forum-${toHex(id(0xf1)).slice(0, 8)}`));
    await page.until(() => held.length === 1);
    expect(text('forum-posts-empty')).toBe('Loading…');
    await act(async () => held[0].ack(null));
    await page.until(() => text('forum-posts-empty') !== 'Loading…');
    expect(text('forum-posts-empty')).toBe('No posts yet. Posts from others appear as they arrive from people who follow this forum.');
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => held.length === 2);
    await act(async () => held[1].ack(POSTS));
    await page.until(() => page.byTestId('forum-posts') !== null);
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => held.length === 3);
    await act(async () => held[2].err(500, 'busy'));
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual([['error', "Couldn't load the posts: busy"]]);
    expect(page.all('[data-testid="forum-posts"] li')).toHaveLength(2);
  });

  it('unfollows only when confirmed, then goes back to the list; a refusal stays', async () => {
    let refuse = true;
    page.fake.method('forum.unfollow', (call) => (refuse ? call.err(500, 'locked') : call.ack(null)));
    await openForum();
    const unfollow = () => page.q('[data-action="forum.unfollow"]');
    await page.click(unfollow());
    expect(view().confirm.current).toMatchObject({
      title: 'Unfollow forum?',
      message: 'You stop fetching and passing on “News”. You can follow it again from Discover.',
      confirmText: 'Unfollow',
    });
    await act(async () => view().confirm.answer(false));
    await page.settle();
    expect(page.calls('forum.unfollow')).toEqual([]);
    await page.click(unfollow());
    await act(async () => view().confirm.answer(true));
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual([['error', "Couldn't unfollow the forum: locked"]]);
    expect(page.byTestId('forum-posts')).not.toBeNull();
    refuse = false;
    await page.click(unfollow());
    await act(async () => view().confirm.answer(true));
    await page.until(() => page.byTestId('forum-list') !== null);
    expect(args('forum.unfollow')).toEqual([[{ uid: toHex(ME), key: toHex(id(0xf1)) }], [{ uid: toHex(ME), key: toHex(id(0xf1)) }]]);
  });

  it('falls back to the list when the open forum is gone from the followed ones at the next reload', async () => {
    await openForum();
    followed = [forum(0xf2)];
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.byTestId('forum-list') !== null);
    expect(page.byTestId('forum-posts')).toBeNull();
  });

  it('opens the original of a cross-post through the link opener', async () => {
    holding({ [toHex(id(0x70))]: post(0x70, { title: 'Original' }) });
    await openForum();
    await page.click(page.q('[data-action="forum.post.original"]'));
    await page.until(() => page.byTestId('forum-post') !== null);
    // The link's own fetch comes first; the post view may fetch the post again.
    expect(args('document.get')[0]).toEqual([toHex(id(0x70))]);
    expect(page.byTestId('forum-post')!.textContent).toContain('Original');
  });
});
