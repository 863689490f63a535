// The Forums view in Chromium against the fake shell: offered by its
// feature, the list's loading and empty states, the two dialogs as the modal
// host shows them (their limits as a user types, the creating calls and
// their failures), unfollowing through the confirm dialog, and forum links
// opened from a cross-post's original.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call } from '../support/fake-backend';
import { openHarness } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const ME = 1;
const LICENSE = bytes(0x1c);

const forum = (fill: number, fields: Record<string, unknown> = {}) => ({
  key: bytes(fill),
  title: `F${fill}`,
  description: '',
  license: LICENSE,
  followedAt: 1,
  posts: 0,
  lastActivity: 0,
  ...fields,
});
const crossPost = (fill: number, original: number) => ({
  hash: bytes(fill),
  uid: bytes(0x22),
  forum: bytes(0xf1),
  license: LICENSE,
  crossOf: bytes(original),
  title: `Cross ${fill}`,
  body: '',
  withdrawn: false,
  commentCount: 0,
  createdAt: Date.now(),
});
/** What `document.get` holds: a post, a comment on it, and a post of a forum nobody here follows. */
const DOCS: Record<string, unknown> = {
  [hexOf(0x61)]: { _type: 'forumPost', uid: bytes(0x22), forum: bytes(0xf1), license: LICENSE, title: 'The original', body: 'b', createdAt: 5 },
  [hexOf(0x62)]: { _type: 'forumComment', uid: bytes(0x33), forum: bytes(0xf1), license: LICENSE, post: bytes(0x61), body: 'c' },
  [hexOf(0x63)]: { _type: 'forumPost', uid: bytes(0x22), forum: bytes(0xf9), license: LICENSE, title: 'Hello', body: '' },
};

const fake = signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }]);
let followed: unknown[] = [];
const heldLists: Call[] = [];
let holdList = true;
fake.method('forum.list', (call) => (holdList ? void heldLists.push(call) : call.ack(followed)));
fake.answer('forum.posts', [crossPost(0x51, 0x62), crossPost(0x52, 0x64), crossPost(0x53, 0x63)]);
fake.method('document.get', (call) => call.ack(DOCS[Buffer.from((call.args as Uint8Array[])[0]).toString('hex')] ?? null));
// What an opened post asks for itself: the one comment is on the original.
const COMMENT = { hash: bytes(0x62), uid: bytes(0x33), post: bytes(0x61), body: 'c', withdrawn: false, createdAt: 5 };
fake.method('forum.comments', (call) => call.ack((call.args as any)[0].post[0] === 0x61 ? [COMMENT] : []));
fake.answer('forum.statements', []);

let page: Page;
let closeHarness: (() => Promise<void>) | undefined;

beforeAll(async () => {
  ({ page, close: closeHarness } = await openHarness(fake, { viewport: { width: 1200, height: 800 } }));
});

afterAll(async () => {
  await closeHarness?.();
});

const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
const action = (id: string) => page.locator(`[data-action="${id}"]`);
const ops = (op: string) => fake.frames.filter((f) => f.op === op);
const changed = () => fake.emit('document.changed');
const infoToasts = () => testid('toast-info').locator('.toast-message').allTextContents();

/** The open error dialog's text, dismissed. */
async function errorDialog(): Promise<string> {
  await testid('toast-error-dialog').waitFor({ timeout: 10_000 });
  const text = (await testid('toast-error-message').textContent())!;
  await testid('toast-error-dismiss').click();
  await testid('toast-error-dialog').waitFor({ state: 'detached' });
  return text;
}

describe('the Forums view in the browser', () => {
  it('is offered with its feature; says "Loading…" until the list answers, then the empty text after an error', async () => {
    expect(await testid('nav-forums').count()).toBe(0);
    await page.evaluate(() => (window as any).harness.enableAllFeatures());
    await testid('nav-forums').click();
    await testid('forums-page').waitFor();
    await fake.until(() => heldLists.length === 1);
    expect(await testid('forums-empty').textContent()).toBe('Loading…');
    heldLists[0].err(500, 'boom');
    expect(await errorDialog()).toBe("Couldn't load your forums: boom");
    expect(await testid('forums-empty').textContent()).toBe(
      "You don't follow any forums yet. Start one, or find forums your contacts announced in Discover.",
    );
    holdList = false;
    followed = [forum(0xf1, { title: 'News' })];
    changed();
    await testid('forum-list').waitFor();
    expect(await testid(`forum-${hexOf(0xf1).slice(0, 8)}`).locator('.forum-meta').textContent()).toBe('0 posts · no posts yet');
  });

  it('creates a forum through the dialog: limits while typing, a failure stops the calls, success says so and closes', async () => {
    let failFollow = true;
    fake
      .answer('forum.announce', null)
      .answer('forum.key', { key: bytes(0xf3), license: LICENSE })
      .method('forum.follow', (call) => (failFollow ? call.err(400, 'forum title is empty') : call.ack({ key: bytes(0xf3) })));
    await action('forum.create').click();
    const dialog = testid('forum-create-dialog');
    await dialog.waitFor();
    const submit = dialog.locator('[data-action="form.submit"]');
    await page.keyboard.insertText('   ');
    expect(await submit.isDisabled()).toBe(true);
    await page.keyboard.insertText('x'.repeat(130));
    expect((await testid('forum-title-input').inputValue()).length).toBe(120);
    await testid('forum-description-input').focus();
    // A character outside the Basic Multilingual Plane takes two of the field's units.
    await page.keyboard.insertText('😀'.repeat(501));
    expect(await testid('forum-description-input').inputValue()).toBe('😀'.repeat(500));
    await testid('forum-title-input').fill(' T ');
    await testid('forum-description-input').fill('');
    await submit.click();
    expect(await errorDialog()).toBe("Couldn't follow the forum: forum title is empty");
    expect(ops('forum.announce').length + ops('forum.key').length + ops('forum.follow').length).toBe(3);
    await dialog.waitFor();
    failFollow = false;
    await submit.click();
    await testid('toast-success').filter({ hasText: 'Forum “T” created' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    const sent = [...ops('forum.announce'), ...ops('forum.key'), ...ops('forum.follow')].map((f) => (f.args as any)[0].title);
    expect(sent).toEqual(['T', 'T', 'T', 'T', 'T', 'T']);
  });

  it('opens a forum, publishes through the post dialog, and unfollows only when confirmed', async () => {
    fake.answer('forum.post', { hash: bytes(0x99) }).answer('forum.unfollow', null);
    await testid(`forum-${hexOf(0xf1).slice(0, 8)}`).click();
    await testid('forum-posts').waitFor();
    expect(await testid('forum-title').textContent()).toBe('News');

    await action('forum.post.create').click();
    const dialog = testid('forum-post-dialog');
    await dialog.waitFor();
    expect(await dialog.locator('h2').textContent()).toBe('New post in “News”');
    await page.keyboard.insertText('  ');
    expect(await dialog.locator('[data-action="form.submit"]').isDisabled()).toBe(true);
    await page.keyboard.insertText('t'.repeat(310));
    expect((await testid('forum-post-title-input').inputValue()).length).toBe(300);
    await testid('forum-post-title-input').fill('  Hi  ');
    await testid('forum-post-body-input').fill('  body  ');
    await dialog.locator('[data-action="form.submit"]').click();
    await dialog.waitFor({ state: 'detached' });
    expect(ops('forum.post').map((f) => [(f.args as any)[0].title, (f.args as any)[0].body])).toEqual([['Hi', '  body  ']]);

    await action('forum.unfollow').click();
    expect(await page.locator('[data-testid="confirm-dialog"] h2').textContent()).toBe('Unfollow forum?');
    expect(await page.locator('[data-testid="confirm-dialog"] p').textContent()).toBe(
      'You stop fetching and passing on “News”. You can follow it again from Discover.',
    );
    await testid('confirm-cancel').click();
    expect(ops('forum.unfollow')).toHaveLength(0);
    await action('forum.unfollow').click();
    await testid('confirm-confirm').click();
    await testid('forum-list').waitFor();
    expect(ops('forum.unfollow')).toHaveLength(1);
  });

  it('opens a link to a comment at its post with the comment marked; a missing one and one of an unfollowed forum only say why', async () => {
    await testid(`forum-${hexOf(0xf1).slice(0, 8)}`).click();
    await testid('forum-posts').waitFor();
    // The forum's screen takes the main area's whole width, as every view does.
    expect(
      await page.evaluate(() => {
        const [main, screen] = ['#main', '.forum-screen'].map((s) => document.querySelector(s)!.getBoundingClientRect());
        return [screen.left - main.left, main.right - screen.right];
      }),
    ).toEqual([0, 0]);
    const original = (fill: number) => testid('forum-posts').locator('li', { has: testid(`forum-post-${hexOf(fill).slice(0, 8)}`) }).locator('[data-action="forum.post.original"]');
    await original(0x52).click();
    await expect.poll(infoToasts).toContain("That isn't here yet — it hasn't arrived on this device, or it isn't a forum post.");
    await original(0x53).click();
    await expect.poll(infoToasts).toContain("“Hello” is in a forum you don't follow.");
    expect(await testid('forum-posts').count()).toBe(1);
    await original(0x51).click();
    await testid('forum-post').filter({ hasText: 'The original' }).waitFor();
    await testid(`forum-comment-${hexOf(0x62).slice(0, 8)}`).and(page.locator('[data-highlight]')).waitFor();
    // The post and its comments use the main area's width, inset from the
    // navigation and the window's edge as the forum's list is.
    const [main, post, comment] = await page.evaluate(() =>
      ['#main', '[data-testid="forum-post-view"]', '[data-testid^="forum-comment-"]'].map((s) => {
        const r = document.querySelector(s)!.getBoundingClientRect();
        return { left: r.left, right: r.right };
      }),
    );
    expect(post.left).toBe(main.left);
    expect(post.right).toBeGreaterThanOrEqual(main.right - 16);
    expect(comment.left - main.left).toBeGreaterThanOrEqual(8);
    expect(main.right - comment.right).toBeGreaterThanOrEqual(8);
    // The comment, then its post; the post view may fetch the post again.
    const fetched = ops('document.get').map((f) => Buffer.from((f.args as Uint8Array[])[0]).toString('hex'));
    const first = fetched.indexOf(hexOf(0x62));
    expect(fetched.slice(first, first + 2)).toEqual([hexOf(0x62), hexOf(0x61)]);
  });
});
