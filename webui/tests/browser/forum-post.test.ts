// A forum post, its comment thread and forum text in Chromium against the
// fake shell: what the narrow Markdown makes of a text and what its links
// do, what the post view sends for comments, edits, withdrawals and
// cross-posts, and how the thread keeps its state across reloads.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const ME = 0x01;
const OTHER = 0x22;
const THIRD = 0x33;
const LICENSE = 0x1c;

const fake = signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }]);

let page: Page;
/** Addresses the page fetched, for the check that forum images never load. */
const requested: string[] = [];

useHarness(fake, { viewport: { width: 1000, height: 700 }, clipboard: true }, async (opened) => {
  ({ page } = opened);
  page.on('request', (r) => requested.push(r.url()));
});

/** Every byte string as hexadecimal text, for comparing what was sent. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}
const sent = (op: string) => fake.frames.filter((f) => f.op === op).map((f) => plain(f.args));
const toasts = () => page.evaluate(() => (window as any).harness.view.getState().toast.items.map((t: any) => `${t.type}: ${t.message}`) as string[]);
const clearToasts = () =>
  page.evaluate(() => {
    const toast = (window as any).harness.view.getState().toast;
    for (const t of toast.items) toast.dismiss(t.id);
  });
const log = () => page.evaluate(() => [...(window as any).harness.forums.log] as string[]);
const testid = (id: string) => page.locator(`#harness-root [data-testid="${id}"]`);
const clipboardText = () => page.evaluate(() => navigator.clipboard.readText());

describe('forum text', () => {
  const show = (text: string) => page.evaluate((t) => (window as any).harness.forums.showMarkdown(t), text);
  const html = () => testid('forum-text').locator('.forum-markdown').innerHTML();
  const HEX = 'ab'.repeat(32);

  it('produces only the listed elements, keeps single newlines outside code and drops other targets', async () => {
    const cases: [string, string][] = [
      ['a\nb', '<p>a<br>\nb</p>'],
      ['```\na\nb\n```', '<pre><code>a\nb\n</code></pre>'],
      ['a `x\ny` b', '<p>a <code>x y</code> b</p>'],
      ['# T', '<p>T</p>'],
      ['###### six', '<p>six</p>'],
      ['<b>x</b>', '<p>&lt;b&gt;x&lt;/b&gt;</p>'],
      ['| a | b |\n|---|---|\n| 1 | 2 |', '<p>| a | b |<br>\n|---|---|<br>\n| 1 | 2 |</p>'],
      ['- **a** *b*\n\n> q\n\n---\n\n1. n', '<ul>\n<li><strong>a</strong> <em>b</em></li>\n</ul>\n<blockquote>\n<p>q</p>\n</blockquote>\n<hr>\n<ol>\n<li>n</li>\n</ol>'],
      ['[m](mailto:a)', '<p>m</p>'],
      ['[j](javascript:x)', '<p>j</p>'],
      ['[r](/relative)', '<p>r</p>'],
      ['[s](https://)', '<p>s</p>'],
      [`sorv:${'a'.repeat(63)}`, `<p>sorv:${'a'.repeat(63)}</p>`],
      [`sorv:${'a'.repeat(65)}`, `<p>sorv:${'a'.repeat(65)}</p>`],
      [`xsorv:${HEX}`, `<p>xsorv:${HEX}</p>`],
      [`[t](xsorv:${HEX})`, '<p>t</p>'],
      [`[t](sorv:${HEX}x)`, '<p>t</p>'],
      ['![](/image/ab)', '<p></p>'],
    ];
    for (const [text, want] of cases) {
      await show(text);
      expect(await html(), JSON.stringify(text)).toBe(want);
    }
  });

  it('opens a forum link written in either case as the lower-case hash, and never navigates', async () => {
    const upper = 'AB'.repeat(32);
    for (const text of [`see sorv:${upper} now`, `[see](sorv:${upper})`, `<sorv:${upper}>`]) {
      await show(text);
      const link = testid('forum-link-open');
      expect(await link.getAttribute('title')).toBe(`sorv:${upper}`);
      expect(await link.getAttribute('data-action')).toBe('forum.link.open');
      expect(await link.getAttribute('href')).toBeNull();
      await link.click();
      expect(await log()).toEqual([`open ${HEX}`]);
    }
    await show(`(sorv:${HEX}) sorv:${upper}\nsorv:${HEX}sorv:${HEX}`);
    expect(await testid('forum-link-open').count()).toBe(2);
    expect(await testid('forum-text').textContent()).toContain(`sorv:${HEX}sorv:${HEX}`);
    expect(page.url()).toMatch(/\/harness\.html$/);
  });

  it('shows images as their text in brackets without fetching them', async () => {
    const image = `/image/${'cd'.repeat(32)}`;
    requested.length = 0;
    await show(`![cat](${image}) and ![dog](https://example.org/dog.png)`);
    expect(await testid('forum-text').textContent()).toBe('[cat] and [dog]');
    expect(await testid('forum-text').locator('img').count()).toBe(0);
    // A fetch the page would start has been asked for by the time the next
    // round trip to the page returns.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(requested.filter((u) => u.includes('/image/') || u.includes('example.org'))).toEqual([]);
  });

  it('shows a web address beside its text, never opens it, and copies it', async () => {
    await clearToasts();
    await show('[site](https://x)');
    expect(await testid('forum-text').locator('a').count()).toBe(0);
    expect(await testid('forum-text').locator('.forum-web-link').textContent()).toMatch(/^site ‹https:\/\/x› /);
    await testid('forum-link-copy').click();
    await expect.poll(toasts).toEqual(['success: Link copied — open it in your browser']);
    expect(await clipboardText()).toBe('https://x');
  });
});

const FORUM = { key: hexOf(0xf1), title: 'Tech', description: '', license: hexOf(LICENSE) };
const NEWS = { key: hexOf(0xf2), title: 'News', description: 'What happened', license: hexOf(LICENSE) };
const POST_HASH = 0xa0;
const CREATED = Date.UTC(2026, 0, 1);
const postSpec = (extra: Record<string, unknown> = {}) => ({
  hash: hexOf(POST_HASH),
  uid: hexOf(ME),
  forum: FORUM.key,
  license: FORUM.license,
  title: 'Hello',
  body: 'First *post*',
  createdAt: CREATED,
  ...extra,
});

interface CommentSpec {
  hash: number;
  uid?: number;
  replyTo?: number;
  body?: string;
  withdrawn?: boolean;
}
const commentOf = (c: CommentSpec) => ({
  hash: bytes(c.hash),
  uid: bytes(c.uid ?? OTHER),
  post: bytes(POST_HASH),
  ...(c.replyTo !== undefined ? { replyTo: bytes(c.replyTo) } : {}),
  body: c.body ?? `comment ${c.hash.toString(16)}`,
  withdrawn: c.withdrawn ?? false,
  createdAt: CREATED + c.hash,
});

/** What the fake answers; each test sets its own. */
let comments: CommentSpec[] = [];
let stored: Record<string, unknown> | null = null;
/** The fake's answers before a test changes them. */
function answerAsUsual(): void {
  fake
    .method('forum.comments', (call) => call.ack(comments.map(commentOf)))
    .method('document.get', (call) => call.ack(stored))
    .answer('forum.statements', [])
    .answer('forum.comment', { hash: bytes(0xee) })
    .answer('forum.withdraw', {})
    .answer('forum.post', { hash: bytes(0xef) })
    .answer('document.edit', null);
}

async function showPost(post = postSpec(), forums = [FORUM, NEWS], highlight?: string): Promise<void> {
  const loads = sent('forum.statements').length;
  await page.evaluate(([f, p, fs, h]) => (window as any).harness.forums.showPost(f, p, fs, h), [FORUM, post, forums, highlight] as const);
  await testid('forum-post').waitFor();
  // Loaded once the statements were asked for: the last of the loading calls.
  await expect.poll(() => sent('forum.statements').length).toBeGreaterThan(loads);
}

beforeEach(async () => {
  comments = [];
  stored = null;
  answerAsUsual();
  fake.frames.length = 0;
  await clearToasts();
  await page.evaluate(() => (window as any).harness.clear());
});

describe('post view', () => {
  it('asks for the comments and the stored post at once, then the statements about post, comments and authors', async () => {
    comments = [{ hash: 0xc1, uid: OTHER }, { hash: 0xc2, uid: THIRD }, { hash: 0xc3, uid: OTHER }];
    const held: Call[] = [];
    fake.method('forum.comments', (call) => void held.push(call));
    await page.evaluate(([f, p, fs]) => (window as any).harness.forums.showPost(f, p, fs), [FORUM, postSpec(), [FORUM]] as const);
    await expect.poll(() => sent('document.get').length).toBe(1);
    expect(held).toHaveLength(1);
    expect(sent('forum.comments')).toEqual([[{ uid: hexOf(ME), post: hexOf(POST_HASH) }]]);
    expect(sent('document.get')).toEqual([[hexOf(POST_HASH)]]);
    expect(sent('forum.statements')).toEqual([]);
    held[0].ack(comments.map(commentOf));
    await expect.poll(() => sent('forum.statements').length).toBe(1);
    const subjects = [POST_HASH, 0xc1, 0xc2, 0xc3, ME, OTHER, THIRD].map(hexOf);
    expect(sent('forum.statements')).toEqual([[{ uid: hexOf(ME), key: FORUM.key, subjects }]]);
    expect(await testid('forum-comment-count').textContent()).toBe('3 comments');
  });

  it('hides the heading of a withdrawn post and shows its title and body behind the toggle', async () => {
    stored = { title: 'Hello', body: 'First *post*', withdrawn: true };
    await showPost();
    await expect.poll(() => testid('forum-post').textContent()).toContain('withdrawn by author');
    expect(await testid('forum-post-title').count()).toBe(0);
    expect(await testid('forum-post-crossPost').count()).toBe(0);
    expect(await testid('forum-post-withdraw').count()).toBe(0);
    expect(await testid('forum-post-edit').count()).toBe(1);
    await testid('forum-post').locator('[data-testid="forum-withdrawn-toggle"]').click();
    expect(await testid('forum-post').locator('.forum-markdown').innerHTML()).toBe('<p>Hello</p>\n<p>First <em>post</em></p>');
    expect(await testid('forum-withdrawn-toggle').textContent()).toBe('hide text');
  });

  it('marks a post edited only when it is not withdrawn and changed after it was made', async () => {
    const cases: [string, Record<string, unknown>, boolean][] = [
      ['changed later', { updatedAt: CREATED + 1 }, true],
      ['changed at the same time', { updatedAt: CREATED }, false],
      ['never changed', {}, false],
      ['withdrawn after a change', { updatedAt: CREATED + 1, withdrawn: true }, false],
    ];
    for (const [what, doc, edited] of cases) {
      stored = doc;
      await showPost();
      expect(await testid('forum-post-edited').count(), what).toBe(edited ? 1 : 0);
    }
  });

  it('sends no blank comment, a comment as typed, and empties the box once sent', async () => {
    await showPost();
    const box = testid('forum-comment-box-input');
    await box.fill('   ');
    await box.press('Control+Enter');
    expect(await testid('forum-comment-box').locator('[data-testid="forum-comment-send"]').isDisabled()).toBe(true);
    await box.fill('  hi  ');
    await box.press('Control+Enter');
    await expect.poll(() => sent('forum.comment')).toEqual([[{ uid: hexOf(ME), key: FORUM.key, post: hexOf(POST_HASH), body: '  hi  ' }]]);
    await expect.poll(() => box.inputValue()).toBe('');
  });

  it('keeps a comment that failed to go in its box', async () => {
    fake.method('forum.comment', (call) => call.err(400, 'comment must be 1–10000 characters'));
    await showPost();
    const box = testid('forum-comment-box-input');
    await box.fill('kept');
    await testid('forum-comment-box').locator('[data-testid="forum-comment-send"]').click();
    await expect.poll(toasts).toEqual(["error: Couldn't publish the comment: comment must be 1–10000 characters"]);
    expect(await box.inputValue()).toBe('kept');
  });

  it('edits a post with its trimmed title and its body, and keeps the editor open when that fails', async () => {
    await showPost();
    await testid('forum-post-edit').click();
    await testid('forum-edit-title-input').fill('  New title  ');
    await testid('forum-edit-body-input').fill('  body  ');
    fake.method('document.edit', (call) => call.err(403, 'nope'));
    await testid('forum-edit').locator('[data-testid="form-submit"]').click();
    await expect.poll(toasts).toEqual(["error: Couldn't save the edit: nope"]);
    expect(await testid('forum-edit-title-input').inputValue()).toBe('  New title  ');
    expect(await testid('forum-edit-body-input').inputValue()).toBe('  body  ');
    await clearToasts();
    fake.answer('document.edit', null);
    await testid('forum-edit').locator('[data-testid="form-submit"]').click();
    await testid('forum-edit').waitFor({ state: 'detached' });
    const edit = [hexOf(ME), { hash: hexOf(POST_HASH) }, { $set: { title: 'New title', body: '  body  ' } }];
    expect(sent('document.edit')).toEqual([edit, edit]);
  });

  it('edits a comment with its body alone', async () => {
    comments = [{ hash: 0xc1, uid: ME, body: 'old' }];
    await showPost();
    const node = testid(`forum-comment-${hexOf(0xc1).slice(0, 8)}`);
    await node.locator('[data-testid="forum-comment-edit"]').click();
    expect(await testid('forum-edit-title-input').count()).toBe(0);
    await testid('forum-edit-body-input').fill('new ');
    await node.locator('[data-testid="form-submit"]').click();
    await testid('forum-edit').waitFor({ state: 'detached' });
    expect(sent('document.edit')).toEqual([[hexOf(ME), { hash: hexOf(0xc1) }, { $set: { body: 'new ' } }]]);
  });

  it('cross-posts a cross-post as a post of the first one, offered only with another followed forum', async () => {
    await showPost(postSpec(), [FORUM]);
    expect(await testid('forum-post-crossPost').count()).toBe(0);
    const first = hexOf(0x9f);
    await showPost(postSpec({ crossOf: first }));
    await testid('forum-post-crossPost').click();
    const dialog = page.locator('[data-testid="forum-cross-post-dialog"]');
    await dialog.waitFor();
    expect(await dialog.locator('[data-action="forum.post.crossPostTo"]').count()).toBe(1);
    await dialog.locator(`[data-testid="forum-cross-post-${NEWS.key.slice(0, 8)}"]`).click();
    await dialog.waitFor({ state: 'detached' });
    expect(sent('forum.post')).toEqual([[{ uid: hexOf(ME), key: NEWS.key, title: 'Hello', body: '', crossOf: first }]]);
    expect(await toasts()).toEqual(['success: Cross-posted to “News”']);
    await testid('forum-post-original').click();
    expect(await log()).toEqual([`original ${first}`]);
  });

  it('copies the post link as lower-case hexadecimal, and says when the clipboard refuses', async () => {
    await showPost();
    await testid('forum-post-copyLink').click();
    await expect.poll(toasts).toEqual(['success: Link copied — paste it into a post or comment']);
    expect(await clipboardText()).toBe(`sorv:${hexOf(POST_HASH)}`);
    await clearToasts();
    await page.evaluate(() => {
      const clipboard = navigator.clipboard as any;
      clipboard.original = clipboard.writeText;
      clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
    });
    await testid('forum-post-copyLink').click();
    await expect.poll(toasts).toEqual(["error: Couldn't copy to the clipboard"]);
    await page.evaluate(() => {
      const clipboard = navigator.clipboard as any;
      clipboard.writeText = clipboard.original;
    });
  });

  it('asks before withdrawing and sends nothing when declined', async () => {
    await showPost();
    const dialog = page.locator('[data-testid="confirm-dialog"]');
    for (const [button, sends] of [
      ['confirm-cancel', []],
      ['confirm-confirm', [[{ uid: hexOf(ME), hash: hexOf(POST_HASH) }]]],
    ] as const) {
      await testid('forum-post-withdraw').click();
      await dialog.waitFor();
      expect(await dialog.locator('h2').textContent()).toBe('Withdraw?');
      await dialog.locator(`[data-testid="${button}"]`).click();
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => sent('forum.withdraw')).toEqual(sends);
    }
  });
});

describe('comment tree in the browser', () => {
  const node = (hash: number) => testid(`forum-comment-${hexOf(hash).slice(0, 8)}`);
  const shown = (hash: number) => node(hash).count();
  const MISSING = 0x5a;
  // 0xa1 ← 0xb1 ← (0xc1, 0xc2); 0xd1 answers a comment not here, 0xd2 answers 0xd1; 0xe1 answers itself.
  const thread: CommentSpec[] = [
    { hash: 0xa1 },
    { hash: 0xb1, replyTo: 0xa1 },
    { hash: 0xc1, replyTo: 0xb1 },
    { hash: 0xc2, replyTo: 0xb1 },
    { hash: 0xd1, replyTo: MISSING },
    { hash: 0xd2, replyTo: 0xd1 },
    { hash: 0xe1, replyTo: 0xe1 },
  ];

  it('puts replies without their parent and self-replies at the top, and collapses a whole branch', async () => {
    comments = thread;
    await showPost();
    const roots = await testid('forum-comments').evaluate((el) => Array.from(el.children, (c) => c.getAttribute('data-testid')));
    expect(roots).toEqual([0xa1, 0xd1, 0xe1].map((h) => `forum-comment-${hexOf(h).slice(0, 8)}`));
    expect(await node(0xd1).locator(`[data-testid="forum-comment-${hexOf(0xd2).slice(0, 8)}"]`).count()).toBe(1);
    const toggle = node(0xa1).locator('[data-testid="forum-comment-collapse"]').first();
    expect(await toggle.getAttribute('aria-expanded')).toBe('true');
    await toggle.click();
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    expect(await node(0xa1).locator('[data-testid="forum-reply-count"]').textContent()).toBe('· 3 replies');
    expect([await shown(0xb1), await shown(0xc1), await shown(0xc2)]).toEqual([0, 0, 0]);
    expect(await node(0xe1).locator('[data-testid="forum-comment-collapse"]').count()).toBe(0);
  });

  it('draws a chain of two thousand replies, nested only so deep, and collapses within the list below that', async () => {
    // Hashes that differ in their first bytes, so each node has its own test id.
    const hashOf = (i: number) => 0x1000 + i;
    const nodeOf = (i: number) => testid(`forum-comment-${hashOf(i).toString(16).padStart(8, '0')}`);
    const wide = (n: number) => {
      const b = new Uint8Array(32);
      new DataView(b.buffer).setUint32(0, n);
      return b;
    };
    fake.method('forum.comments', (call) =>
      call.ack(Array.from({ length: 2000 }, (_, i) => ({ ...commentOf({ hash: 1, body: '' }), hash: wide(hashOf(i)), ...(i > 0 ? { replyTo: wide(hashOf(i - 1)) } : {}) }))),
    );
    await showPost();
    const shown = () => page.locator('#harness-root .forum-comment').count();
    await expect.poll(shown).toBe(2000);
    const deepest = await testid('forum-comments').evaluate((el) =>
      Math.max(...Array.from(el.querySelectorAll('.forum-comment'), (c) => {
        let depth = 0;
        for (let p = c.parentElement; p && p !== el; p = p.parentElement) if (p.classList.contains('forum-replies')) depth++;
        return depth;
      })),
    );
    expect(deepest).toBeLessThan(10);
    await nodeOf(9).locator('[data-testid="forum-comment-collapse"]').first().click();
    expect(await shown()).toBe(10);
    expect(await nodeOf(9).locator('[data-testid="forum-reply-count"]').textContent()).toBe('· 1990 replies');
  });

  it('marks the highlighted comment and scrolls it to the middle of the view', async () => {
    comments = Array.from({ length: 40 }, (_, i) => ({ hash: 0x40 + i, body: `comment ${i}\n\nwith a second paragraph` }));
    const target = 0x40 + 30;
    await showPost(postSpec(), [FORUM], hexOf(target));
    await expect.poll(() => node(target).getAttribute('data-highlight')).toBe('true');
    expect(await node(0x40).getAttribute('data-highlight')).toBeNull();
    const offCentre = () =>
      node(target).evaluate((el) => {
        const box = el.getBoundingClientRect();
        const view = el.closest('[data-testid="post-box"]')!.getBoundingClientRect();
        return Math.abs(box.top + box.height / 2 - (view.top + view.height / 2));
      });
    await expect.poll(offCentre, { timeout: 10_000 }).toBeLessThan(2);
  });

  it('keeps collapsed branches and open reply boxes with their text across a reload after a change', async () => {
    comments = thread;
    await showPost();
    await node(0xa1).locator('[data-testid="forum-comment-collapse"]').first().click();
    await node(0xe1).locator('[data-testid="forum-comment-reply"]').click();
    const reply = node(0xe1).locator('[data-testid="forum-reply-box-input"]');
    await reply.fill('draft');
    expect(await reply.getAttribute('placeholder')).toBe(`Reply to ${hexOf(OTHER).slice(0, 8)}……`);
    comments = [...thread, { hash: 0xf9 }];
    fake.emit('document.changed');
    await node(0xf9).waitFor();
    expect(await reply.inputValue()).toBe('draft');
    expect(await shown(0xb1)).toBe(0);
    expect(await node(0xa1).locator('[data-testid="forum-reply-count"]').textContent()).toBe('· 3 replies');
    await node(0xe1).locator('[data-testid="forum-reply-box"] [data-testid="forum-comment-send"]').click();
    await expect.poll(() => sent('forum.comment')).toEqual([[{ uid: hexOf(ME), key: FORUM.key, post: hexOf(POST_HASH), replyTo: hexOf(0xe1), body: 'draft' }]]);
    await node(0xe1).locator('[data-testid="forum-reply-box"]').waitFor({ state: 'detached' });
  });
});
