// The Discover view in Chromium against the fake backend, the browser clock
// stopped once the page is up (so success toasts stay to be read): loading
// and searching the cards, the grid's cards, fetching a card's document, and
// the announced forums with their checks and the Follow button.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call } from '../support/fake-backend';
import { englishLeft, englishPhrases, shownTexts } from '../support/english-left';
import { tinyPng } from '../support/fake-media';
import { openHarness } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hexOf = (v: unknown) => Buffer.from(v as Uint8Array).toString('hex');
const ME = 1;
const BOB = 2;
const CAROL = 4;
const STRANGER = 3;
const LICENSE = bytes(0x4c);

const fake = signedInBackend([
  { uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] },
  { uid: bytes(BOB), name: 'Bob' },
  { uid: bytes(CAROL), name: 'Carol' },
]);

/** Each method's current answer; a test replaces what it needs. */
const answers: Record<string, (call: Call) => void> = {};
for (const name of ['card.list', 'search', 'card.open', 'forum.key', 'forum.list', 'forum.follow']) {
  answers[name] = (call) => call.ack([]);
  fake.method(name, (call) => answers[name](call));
}
/** Keeps the method's calls unanswered, in the returned list. */
function hold(name: string): Call[] {
  const calls: Call[] = [];
  answers[name] = (call) => void calls.push(call);
  return calls;
}
const always = (name: string, data: unknown) => (answers[name] = (call) => call.ack(data));

interface CardSpec {
  n: number;
  uid: number;
  title: string;
  refType?: string;
  [field: string]: unknown;
}
const card = ({ n, uid, title, refType = 'channel', ...rest }: CardSpec) => ({ hash: bytes(n), uid: bytes(uid), ref: hex(0x70 + n), refType, title, ...rest });

let page: Page;
let close: (() => Promise<void>) | undefined;

beforeAll(async () => {
  const opened = await openHarness(fake, { viewport: { width: 1200, height: 800 }, clock: new Date('2026-01-01T00:00:00Z') });
  ({ page, close } = opened);
  opened.server.media.addImage(hex(0x50), tinyPng());
  // The checklist opens itself once; after that the tests choose the view.
  await page.waitForFunction(() => (window as any).harness.state().view === 'getting-started', undefined, { timeout: 20_000 });
  // Stopped a moment ahead, so the clock has not passed it by the time it is told.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  await page.evaluate(() => (window as any).harness.setFeature('discover', true));
});

afterAll(async () => {
  await close?.();
});

const testid = (id: string, within?: string) => page.locator(`${within ? `[data-testid="${within}"] ` : ''}[data-testid="${id}"]`);
const ops = (op: string) => fake.frames.filter((f) => f.op === op);
const setView = (view: string) => page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
/** The view entered afresh, its state new. */
async function enter(): Promise<void> {
  await setView('settings');
  await testid('discover-page').waitFor({ state: 'detached' });
  await setView('discover');
  await testid('discover-page').waitFor();
}
const toasts = () =>
  page.evaluate(() => (window as any).harness.view.getState().toast.items.map((t: any) => `${t.type}: ${t.message}`) as string[]);
async function dismissToasts(): Promise<void> {
  await page.evaluate(() => {
    const toast = (window as any).harness.view.getState().toast;
    for (const t of toast.items) toast.dismiss(t.id);
  });
}
/** A change of the documents; the store stamps it with the clock, so the stopped clock moves on first. */
async function documentsChanged(): Promise<void> {
  await page.clock.runFor(1);
  fake.emit('document.changed', {});
}
const emptyText = () => testid('discover-empty').textContent();
const gridIds = () => page.locator('[data-testid="discover-grid"] > article').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));

beforeEach(async () => {
  await dismissToasts();
});

describe('loading the cards', () => {
  it('lists the newest cards, says "Loading…" until the first answer and which empty case holds', async () => {
    const before = ops('card.list').length;
    const first = hold('card.list');
    await enter();
    expect(await emptyText()).toBe('Loading…');
    await fake.until(() => first.length === 1);
    expect(ops('card.list')[before].args).toEqual([{ limit: 50 }]);
    first[0].ack([]);
    await expect.poll(emptyText).toBe('Nothing published yet. Cards from your contacts’ public channels appear here.');

    const input = testid('discover-search-input');
    expect(await input.getAttribute('placeholder')).toBe('Search public channels and videos from people you know…');
    expect(await testid('discover-scope').textContent()).toBe('scope: local');
    expect(await testid('discover-scope').getAttribute('title')).toBe('Where this search runs. Only this device for now.');

    // Spaces are trimmed to nothing: the whole list, but an empty one reads as no match.
    always('card.list', []);
    await input.fill('   ');
    await expect.poll(emptyText).toBe('No matching cards');
    expect(ops('card.list').length).toBe(before + 2);
    expect(ops('search').length).toBe(0);

    await input.fill('cats');
    await fake.until(() => ops('search').length === 1);
    expect(ops('search')[0].args).toEqual(['cats', { types: ['card'], limit: 50, scope: 'local' }]);
    await expect.poll(emptyText).toBe('No matching cards');
  });

  it('never lets a slow answer to an older query replace the newer one, and keeps the cards on an error', async () => {
    always('card.list', []);
    await enter();
    const calls = hold('search');
    const input = testid('discover-search-input');
    await input.fill('ca');
    await fake.until(() => calls.length === 1);
    await input.fill('cat');
    await fake.until(() => calls.length === 2);
    expect(calls.map((c) => (c.args as unknown[])[0])).toEqual(['ca', 'cat']);
    calls[1].ack([card({ n: 0x11, uid: BOB, title: 'Cat video' })]);
    await testid('card-11111111').waitFor();
    calls[0].ack([card({ n: 0x12, uid: BOB, title: 'Car video' })]);

    // Every change of the documents loads again with the current text. The
    // page handles the stale answer before the signal that asks for this
    // request, so while it is open the grid shows what the stale one left.
    await documentsChanged();
    await fake.until(() => calls.length === 3);
    expect((calls[2].args as unknown[])[0]).toBe('cat');
    expect(await gridIds()).toEqual(['card-11111111']);
    calls[2].ack([card({ n: 0x11, uid: BOB, title: 'Cat video' }), card({ n: 0x13, uid: BOB, title: 'Cat two' })]);
    await testid('card-13131313').waitFor();
    expect(await gridIds()).toEqual(['card-11111111', 'card-13131313']);

    answers.search = (call) => call.err(500, 'index busy');
    await documentsChanged();
    await testid('toast-error-dialog').waitFor();
    expect(await testid('toast-error-message').textContent()).toBe("Couldn't load the cards: index busy");
    await testid('toast-error-dismiss').click();
    expect(await gridIds()).toEqual(['card-11111111', 'card-13131313']);
  });
});

describe('the grid', () => {
  const cards = [
    card({ n: 0x21, uid: ME, title: 'Mine', refType: 'videoPost', duration: 90, tags: ['a', 'b'], poster: { hash: bytes(0x50) } }),
    card({ n: 0x22, uid: BOB, title: 'Short', duration: 29, summary: 'Half a minute' }),
    card({ n: 0x23, uid: STRANGER, title: 'Zero', duration: 0 }),
    card({ n: 0x24, uid: BOB, title: 'Plain' }),
  ];

  beforeAll(async () => {
    always('card.list', cards);
    await enter();
    await testid('card-24242424').waitFor();
  });

  it('shows the cards in the order received', async () => {
    expect(await gridIds()).toEqual(['card-21212121', 'card-22222222', 'card-23232323', 'card-24242424']);
  });

  const cases: [string, string, string, string, string | null][] = [
    ['own video post of 90 s with tags', '21212121', 'by you · 2 min · a, b', 'videoPost', null],
    ["a contact's 29 s card", '22222222', 'by Bob · 0 min', 'channel', 'Half a minute'],
    ["a stranger's card of 0 s", '23232323', `by ${hex(STRANGER).slice(0, 8)}…`, 'channel', null],
    ['a card without a duration', '24242424', 'by Bob', 'channel', null],
  ];
  it.each(cases)('%s', async (_, id, meta, type, summary) => {
    const box = `card-${id}`;
    expect(await testid('discover-card-meta', box).textContent()).toBe(meta);
    const icon = testid('discover-card-type', box);
    expect(await icon.getAttribute('title')).toBe(type);
    expect(await icon.getAttribute('data-type-icon')).toBe(type === 'videoPost' ? 'video' : 'collection');
    expect(await testid('discover-card-summary', box).count()).toBe(summary ? 1 : 0);
    if (summary) expect(await testid('discover-card-summary', box).textContent()).toBe(summary);
    expect(await testid('card-open', box).textContent()).toBe('Fetch');
  });

  it('in Finnish, names the search scope in Finnish and leaves no English on the page', async () => {
    await page.evaluate(() => (window as any).harness.setLanguage('fi'));
    try {
      await expect.poll(() => testid('discover-scope').textContent()).toBe('laajuus: paikallinen');
      const texts = await shownTexts(testid('discover-page'));
      expect(englishLeft(texts, englishPhrases(['discover.', 'common.']))).toEqual([]);
    } finally {
      await page.evaluate(() => (window as any).harness.setLanguage(''));
    }
    expect(await testid('discover-scope').textContent()).toBe('scope: local');
  });

  it('shows a poster through its sized picture and the image fallback without one', async () => {
    const image = testid('media-image', 'card-21212121');
    await image.waitFor();
    expect(await image.getAttribute('src')).toMatch(new RegExp(`/image/${hex(0x50)}/square100$`));
    expect(await image.getAttribute('alt')).toBe('Mine');
    expect(await testid('media-placeholder', 'card-22222222').getAttribute('data-fallback')).toBe('image');
  });
});

describe('fetching a card', () => {
  const clip = (n: number, uid: number) => card({ n, uid, title: 'Clip' });
  const outcomes: Record<string, (call: Call) => void> = {
    [hex(0x31)]: (call) => call.ack({ ref: bytes(0x71), present: true }),
    [hex(0x32)]: (call) => call.ack({ ref: bytes(0x72), present: false }),
    [hex(0x33)]: (call) => call.ack({ ref: bytes(0x73), present: false }),
    [hex(0x34)]: (call) => call.err(404, 'card not found'),
  };

  beforeAll(async () => {
    always('card.list', [clip(0x31, BOB), clip(0x32, ME), clip(0x33, BOB), clip(0x34, BOB)]);
    answers['card.open'] = (call) => outcomes[hexOf((call.args as unknown[])[1])](call);
    await enter();
    await testid('card-34343434').waitFor();
  });

  const cases: [string, number, string][] = [
    ['already here', 0x31, 'success: "Clip" is already on this device'],
    ['own card', 0x32, 'success: Fetching "Clip"…'],
    ["a contact's card", 0x33, 'success: Fetching "Clip" from Bob…'],
  ];
  it.each(cases)('%s: asks for it, turns the button into "Requested" and says so', async (_, n, toast) => {
    const box = `card-${hex(n).slice(0, 8)}`;
    const before = ops('card.open').length;
    await testid('card-open', box).click();
    await expect.poll(() => testid('card-open', box).textContent()).toBe('Requested');
    expect(await testid('card-open', box).isDisabled()).toBe(true);
    const sent = ops('card.open')[before].args as unknown[];
    expect(sent.map(hexOf)).toEqual([hex(ME), hex(n)]);
    expect(await toasts()).toEqual([toast]);
  });

  it('reports a failure and keeps the button', async () => {
    const box = 'card-34343434';
    await testid('card-open', box).click();
    await testid('toast-error-dialog').waitFor();
    expect(await testid('toast-error-message').textContent()).toBe("Couldn't open the card: card not found");
    await testid('toast-error-dismiss').click();
    expect(await testid('card-open', box).textContent()).toBe('Fetch');
    expect(await testid('card-open', box).isDisabled()).toBe(false);
  });
});

describe('announced forums', () => {
  /** The fake's forum key: the trimmed texts under the one licence. */
  const keyOf = (title: string, description: string) =>
    new Uint8Array(createHash('sha256').update(`${title.trim()}\n${description.trim()}`).digest());
  const forum = (n: number, uid: number, title: string, summary: string | undefined, extra: Record<string, unknown> = {}) => ({
    hash: bytes(n),
    uid: bytes(uid),
    ref: keyOf(title, summary ?? ''),
    refType: 'forum',
    title,
    ...(summary === undefined ? {} : { summary }),
    license: LICENSE,
    ...extra,
  });
  const T = keyOf('T', 'About t');
  const SOLO = keyOf('Solo', '');
  const FOLLOWED = keyOf('Followed', '');
  const MINE = keyOf('Mine', '');
  const entry = (key: Uint8Array) => `discover-forum-${hexOf(key).slice(0, 8)}`;
  let inFlight = 0;
  let mostInFlight = 0;
  const keyTitles: string[] = [];

  beforeAll(async () => {
    always('card.list', [
      forum(0x41, BOB, '  T ', ' About t  '),
      forum(0x42, ME, 'T', 'About t'),
      forum(0x43, CAROL, 'T', 'About t'),
      forum(0x44, BOB, 'Solo', undefined),
      // Its texts give another key: forged, or changed since it was published.
      forum(0x45, BOB, 'Forged', undefined, { ref: keyOf('Original', '') }),
      // Right texts under another licence.
      forum(0x46, BOB, 'Other licence', undefined, { license: bytes(0x4d) }),
      // No licence of 32 bytes: never checked.
      forum(0x47, BOB, 'Unlicensed', undefined, { license: new Uint8Array([1, 2]) }),
      forum(0x48, BOB, 'Keyless', undefined),
      forum(0x49, BOB, 'Followed', undefined),
      forum(0x4b, ME, 'Mine', undefined),
      card({ n: 0x4a, uid: BOB, title: 'A channel' }),
    ]);
    answers['forum.key'] = (call) => {
      const { title, description } = (call.args as [{ title: string; description: string }])[0];
      keyTitles.push(title);
      mostInFlight = Math.max(mostInFlight, ++inFlight);
      // Answered after the current turn, so overlapping requests would show.
      setImmediate(() => {
        inFlight--;
        if (title === 'Keyless') call.err(400, 'title must not be empty');
        else call.ack({ key: keyOf(title, description), license: LICENSE });
      });
    };
    always('forum.list', [{ key: FOLLOWED, title: 'Followed', description: '', license: LICENSE, followedAt: 1, posts: 0, lastActivity: 0 }]);
    await enter();
    await testid(entry(FOLLOWED)).waitFor();
  });

  it('shows each forum whose cards check out once, with who announced it, one key request at a time', async () => {
    const ids = await page.locator('[data-testid="discover-forums"] > li').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
    expect(ids).toEqual([entry(T), entry(SOLO), entry(FOLLOWED), entry(MINE)]);
    expect(await testid('discover-forum-title', entry(T)).textContent()).toBe('T');
    expect(await testid('discover-forum-description', entry(T)).textContent()).toBe('About t');
    expect(await testid('discover-forum-meta', entry(T)).textContent()).toBe('Forum announced by 2 contacts · by you · CC BY 4.0 · irrevocable');
    expect(await testid('discover-forum-meta', entry(SOLO)).textContent()).toBe('Forum announced by Bob · CC BY 4.0 · irrevocable');
    // Announced by nobody else: no separator before the first part.
    expect(await testid('discover-forum-meta', entry(MINE)).textContent()).toBe('Forum by you · CC BY 4.0 · irrevocable');
    expect(await testid('discover-forum-description', entry(SOLO)).count()).toBe(0);
    expect(keyTitles).not.toContain('Unlicensed');
    expect(mostInFlight).toBe(1);
    // A failed key request is passed over without a word; the channel stays in the grid.
    expect(await toasts()).toEqual([]);
    expect(await gridIds()).toEqual(['card-4a4a4a4a']);
  });

  it('shows a followed forum as "Following", disabled', async () => {
    const button = testid('forum-follow', entry(FOLLOWED));
    expect(await button.textContent()).toBe('Following');
    expect(await button.isDisabled()).toBe(true);
  });

  it('follows with the first counting card\'s trimmed texts, disabled while it runs, then "Following" at once', async () => {
    const calls = hold('forum.follow');
    const button = testid('forum-follow', entry(T));
    expect(await button.textContent()).toBe('Follow');
    await button.click();
    await fake.until(() => calls.length === 1);
    await expect.poll(() => button.isDisabled()).toBe(true);
    const [args] = calls[0].args as [Record<string, unknown>];
    expect({ ...args, uid: hexOf(args.uid), license: hexOf(args.license) }).toEqual({
      uid: hex(ME),
      title: 'T',
      description: 'About t',
      license: hexOf(LICENSE),
    });
    calls[0].ack({ key: T });
    await expect.poll(() => button.textContent()).toBe('Following');
    expect(await button.isDisabled()).toBe(true);
    expect(await toasts()).toEqual(['success: Following “T”: posts arrive from contacts who follow it']);
  });

  it('reports a failed follow and offers it again', async () => {
    answers['forum.follow'] = (call) => call.err(500, 'no space');
    const button = testid('forum-follow', entry(SOLO));
    await button.click();
    await testid('toast-error-dialog').waitFor();
    expect(await testid('toast-error-message').textContent()).toBe("Couldn't follow the forum: no space");
    await testid('toast-error-dismiss').click();
    expect(await button.textContent()).toBe('Follow');
    expect(await button.isDisabled()).toBe(false);
  });

  it('shows a forum followed elsewhere as followed on the next change of the documents', async () => {
    always('forum.list', [{ key: SOLO, title: 'Solo', description: '', license: LICENSE, followedAt: 2, posts: 0, lastActivity: 0 }]);
    await documentsChanged();
    await expect.poll(() => testid('forum-follow', entry(SOLO)).textContent()).toBe('Following');
  });
});
