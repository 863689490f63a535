// Statements in a forum post view in Chromium against the fake shell: the
// score bar, the chips and notes markers the summaries give, and the quick
// sheet with its choices, confirmations and audiences. The fake answers the
// summaries by subject; what the page sends is compared with bytes as
// hexadecimal text.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hexOfBytes = (v: Uint8Array) => Buffer.from(v).toString('hex');
const ME = 0x01;
const BOB = 0x22;
const CARA = 0x33;
const POST = 0xa0;
const COMMENT = 0xc1;

const person = (uid: number, name: string) => ({ uid: bytes(uid), name, privkey: new Uint8Array([1]), hosts: [] });
// The first identity is the user's own; the others are contacts.
const fake = signedInBackend([person(ME, 'Me'), person(BOB, 'Bob'), person(CARA, 'Cara')]);

let page: Page;
/** The page's console warnings, for loads that fail silently. */
const warnings: string[] = [];

useHarness(fake, { viewport: { width: 1100, height: 800 } }, async (opened) => {
  ({ page } = opened);
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
});

function plain(v: unknown): unknown {
  if (v instanceof Uint8Array) return hexOfBytes(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}
const sent = (op: string) => fake.frames.filter((f) => f.op === op).map((f) => plain(f.args));
const toasts = () => page.evaluate(() => (window as any).harness.view.getState().toast.items.map((t: any) => `${t.type}: ${t.message}`) as string[]);
const testid = (id: string) => page.locator(`#harness-root [data-testid="${id}"]`);
const within = (scope: ReturnType<Page['locator']>, id: string) => scope.locator(`[data-testid="${id}"]`);

const FORUM = { key: hexOf(0xf1), title: 'Tech', description: '', license: hexOf(0x1c) };
const CREATED = Date.UTC(2026, 0, 1);
const postBy = (uid: number) => ({ hash: hexOf(POST), uid: hexOf(uid), forum: FORUM.key, license: FORUM.license, title: 'Hello', body: 'Body', createdAt: CREATED });

/** What the fake holds about each subject (by hexadecimal text); a subject without one gets an empty summary. */
let summaries: Record<string, Record<string, unknown>> = {};
let comments: { hash: number; uid: number }[] = [];
let notes: Record<string, unknown>[] = [];

const SUMMARY_LOADS = 'forum.statements';
function answerAsUsual(): void {
  fake
    .method('forum.comments', (call) =>
      call.ack(comments.map((c) => ({ hash: bytes(c.hash), uid: bytes(c.uid), post: bytes(POST), body: 'a comment', withdrawn: false, createdAt: CREATED + c.hash }))),
    )
    .answer('document.get', null)
    .method(SUMMARY_LOADS, (call) => {
      const [{ subjects }] = call.args as [{ subjects: Uint8Array[] }];
      call.ack(subjects.map((s) => ({ subject: s, ...summaries[hexOfBytes(s)] })));
    })
    .method('forum.notes', (call) => call.ack(notes))
    .answer('forum.react', { hash: bytes(0xee), withdrawn: false })
    .answer('forum.withdraw', null);
}

async function showPost(author = BOB): Promise<void> {
  const loads = sent(SUMMARY_LOADS).length;
  await page.evaluate(([f, p]) => (window as any).harness.forums.showPost(f, p, [f]), [FORUM, postBy(author)] as const);
  await testid('forum-post').waitFor();
  await expect.poll(() => sent(SUMMARY_LOADS).length).toBeGreaterThan(loads);
  // The summaries are shown once the bar has its value.
  await testid('forum-post').locator('[data-testid="forum-score-value"]').first().waitFor();
}

/** Shows a change and waits until the post view asked again for its summaries. */
async function changed(): Promise<void> {
  const loads = sent(SUMMARY_LOADS).length;
  fake.emit('document.changed');
  await expect.poll(() => sent(SUMMARY_LOADS).length).toBeGreaterThan(loads);
}

const post = () => testid('forum-post');
const postBar = () => post().locator('[data-testid="forum-score"]').first();
const chips = () => post().locator('[data-testid="forum-statement-chips"]');

beforeEach(async () => {
  summaries = {};
  comments = [];
  notes = [];
  answerAsUsual();
  fake.frames.length = 0;
  warnings.length = 0;
  await page.evaluate(() => {
    const view = (window as any).harness.view.getState();
    view.modal.closeAll();
    for (const t of view.toast.items) view.toast.dismiss(t.id);
    (window as any).harness.clear();
  });
});

describe('score bar', () => {
  it('shows up minus down, pressed by the own score, and 0 with no summary', async () => {
    const cases: [string, Record<string, unknown> | null, string, boolean, boolean][] = [
      ['no summary at all', null, '0', false, false],
      ['empty summary', {}, '0', false, false],
      ['more down than up, mine down', { scoreUp: 1, scoreDown: 3, myScore: -1 }, '-2', false, true],
      ['up only, mine up', { scoreUp: 2, scoreDown: 0, myScore: 1 }, '2', true, false],
      ['no own score', { scoreUp: 4, scoreDown: 1, myScore: 0 }, '3', false, false],
    ];
    for (const [what, summary, value, up, down] of cases) {
      if (summary) summaries = { [hexOf(POST)]: summary };
      else fake.answer(SUMMARY_LOADS, []);
      await showPost();
      expect(await within(postBar(), 'forum-score-value').textContent(), what).toBe(value);
      expect(await within(postBar(), 'forum-score-up').getAttribute('aria-pressed'), what).toBe(String(up));
      expect(await within(postBar(), 'forum-score-down').getAttribute('aria-pressed'), what).toBe(String(down));
      answerAsUsual();
    }
    expect(await postBar().getAttribute('title')).toBe('Agree or disagree — only changes ordering, never hides');
  });

  it('sends a score on every press, a repeated one too, with no audience, for posts and comments', async () => {
    comments = [{ hash: COMMENT, uid: CARA }];
    summaries = { [hexOf(POST)]: { scoreUp: 1, myScore: 1 } };
    await showPost();
    const comment = testid(`forum-comment-${hexOf(COMMENT).slice(0, 8)}`);
    await within(postBar(), 'forum-score-up').click();
    await within(postBar(), 'forum-score-up').click();
    await within(postBar(), 'forum-score-down').click();
    await within(comment, 'forum-score-up').click();
    const score = (subjectType: string, subject: number, value: number) => [
      { uid: hexOf(ME), key: FORUM.key, kind: 'score', subjectType, subject: hexOf(subject), score: value },
    ];
    await expect
      .poll(() => sent('forum.react'))
      .toEqual([score('forumPost', POST, 1), score('forumPost', POST, 1), score('forumPost', POST, -1), score('forumComment', COMMENT, 1)]);
  });

  it("opens the quick sheet about the author by the author's name", async () => {
    await showPost(BOB);
    await within(postBar(), 'forum-moderate').click();
    const sheet = page.locator('[data-testid="forum-quick-sheet"]');
    await sheet.waitFor();
    expect(await sheet.locator('h3').allTextContents()).toEqual(['About this post', 'About the reasoning', 'About Bob']);
  });
});

describe('chips and notes markers', () => {
  const label = (l: string, extra: Record<string, unknown> = {}) => ({ label: l, count: 1, mine: false, byContacts: [], notes: [], ...extra });

  it('shows each label with its count, contacts and notes, highlighted with an undo when mine', async () => {
    summaries = {
      [hexOf(POST)]: {
        labels: [
          label('worth_reading', { count: 2, mine: true, byContacts: [bytes(BOB)] }),
          label('made_up', { count: 1 }),
          label('spam', { count: 3, byContacts: [bytes(BOB), bytes(CARA)], notes: [{ note: 'too long', uid: bytes(BOB) }] }),
        ],
      },
    };
    await showPost();
    const cases: [string, string, string | null, boolean][] = [
      ['worth_reading', 'Worth reading 2 · Bob', 'Adds to the discussion — not “I agree”', true],
      ['made_up', 'made_up 1', null, false],
      ['spam', 'Spam 3 · Bob, Cara', 'Advertising or junk, not a contribution', false],
    ];
    for (const [id, text, tooltip, mine] of cases) {
      const chip = within(chips(), `forum-label-chip-${id}`);
      expect(await chip.textContent(), id).toBe(text);
      expect(await chip.getAttribute('title'), id).toBe(tooltip);
      expect(await chip.getAttribute('data-mine'), id).toBe(mine ? 'true' : null);
      expect(await within(chip, 'forum-statement-undo').count(), id).toBe(mine ? 1 : 0);
    }
    expect(await within(chips(), 'forum-chip-note').allTextContents()).toEqual(['“too long” — Bob']);
  });

  it('shows no chips without a label or fallacy', async () => {
    summaries = { [hexOf(POST)]: { scoreUp: 3, labels: [], fallacies: [] } };
    await showPost();
    expect(await chips().count()).toBe(0);
  });

  it('takes back the own decision or tag at once, without asking, and says when that fails', async () => {
    summaries = {
      [hexOf(POST)]: {
        labels: [label('worth_reading', { mine: true }), label('off_topic', { mine: true })],
        fallacies: [{ fallacy: 'straw_man', by: [bytes(ME)], notes: [] }],
        mine: [
          { hash: bytes(0xd0), kind: 'decision', subjectType: 'forumPost', label: 'off_topic' },
          { hash: bytes(0xd1), kind: 'decision', subjectType: 'forumPost', label: 'worth_reading' },
          { hash: bytes(0xd2), kind: 'annotation', subjectType: 'forumPost', fallacy: 'straw_man' },
        ],
      },
    };
    await showPost();
    expect(await within(chips(), 'forum-fallacy-chip-straw_man').getAttribute('data-mine')).toBe('true');
    await within(within(chips(), 'forum-label-chip-worth_reading'), 'forum-statement-undo').click();
    await within(within(chips(), 'forum-fallacy-chip-straw_man'), 'forum-statement-undo').click();
    await expect.poll(() => sent('forum.withdraw')).toEqual([[{ uid: hexOf(ME), hash: hexOf(0xd1) }], [{ uid: hexOf(ME), hash: hexOf(0xd2) }]]);
    expect(await page.locator('[data-testid="confirm-dialog"]').count()).toBe(0);
    fake.method('forum.withdraw', (call) => call.err(403, 'only the author may withdraw'));
    await within(within(chips(), 'forum-label-chip-off_topic'), 'forum-statement-undo').click();
    await expect.poll(toasts).toEqual(["error: Couldn't take it back: only the author may withdraw"]);
  });

  it('opens one fallacy explanation at a time, with its notes, and closes it on a second press', async () => {
    summaries = {
      [hexOf(POST)]: {
        fallacies: [
          { fallacy: 'straw_man', by: [bytes(BOB)], notes: [{ note: 'not what I said', uid: bytes(CARA) }] },
          { fallacy: 'red_herring', by: [bytes(CARA), bytes(BOB)], notes: [] },
        ],
      },
    };
    await showPost();
    const explain = (fallacy: string) => within(within(chips(), `forum-fallacy-chip-${fallacy}`), 'forum-statement-explain');
    const popovers = () => within(chips(), 'forum-fallacy-explanation');
    expect(await explain('straw_man').textContent()).toBe('Straw man · Bob');
    expect(await explain('red_herring').textContent()).toBe('Red herring · Cara, Bob');
    expect(await within(chips(), 'forum-fallacy-chip-straw_man').getAttribute('data-mine')).toBeNull();
    await explain('straw_man').click();
    expect(await popovers().allTextContents()).toEqual(['Attacks a distorted version of the argument“not what I said” — Cara']);
    expect(await explain('straw_man').getAttribute('aria-expanded')).toBe('true');
    await explain('red_herring').click();
    expect(await popovers().allTextContents()).toEqual(['Distracts from the point with something irrelevant']);
    expect(await explain('straw_man').getAttribute('aria-expanded')).toBe('false');
    await explain('red_herring').click();
    expect(await popovers().count()).toBe(0);
  });

  it("counts the user's own notes about an author, their texts one per line as the tooltip", async () => {
    const mark = (note?: string) => ({ hash: bytes(0xd0), kind: 'mark', subjectType: 'identity', ...(note !== undefined ? { note } : {}) });
    const cases: [string, Record<string, unknown>[], string | null, string | null][] = [
      ['two notes', [mark('kind'), mark('asks good questions')], '2 notes', 'kind\nasks good questions'],
      ['an empty one left out of the tooltip', [mark('kind'), mark('')], '2 notes', 'kind'],
      ['one', [mark('kind')], '1 note', 'kind'],
      ['none', [], null, null],
      ['a decision about the person is no note', [{ hash: bytes(0xd0), kind: 'decision', subjectType: 'identity', label: 'spam' }], null, null],
    ];
    for (const [what, mine, text, tooltip] of cases) {
      summaries = { [hexOf(BOB)]: { mine } };
      await showPost(BOB);
      const marker = within(post(), 'forum-notes-marker');
      expect(await marker.count(), what).toBe(text === null ? 0 : 1);
      if (text === null) continue;
      expect(await marker.textContent(), what).toBe(text);
      expect(await marker.getAttribute('title'), what).toBe(tooltip);
    }
  });

  it('puts the bar, chips and notes marker under each comment too', async () => {
    comments = [{ hash: COMMENT, uid: CARA }];
    summaries = {
      [hexOf(COMMENT)]: { scoreUp: 0, scoreDown: 1, labels: [label('sensitive')] },
      [hexOf(CARA)]: { mine: [{ hash: bytes(0xd0), kind: 'mark', subjectType: 'identity', note: 'n' }] },
    };
    await showPost(BOB);
    const comment = testid(`forum-comment-${hexOf(COMMENT).slice(0, 8)}`);
    expect(await within(comment, 'forum-score-value').textContent()).toBe('-1');
    expect(await within(comment, 'forum-label-chip-sensitive').textContent()).toBe('Sensitive 1');
    expect(await within(comment, 'forum-notes-marker').textContent()).toBe('1 note');
    expect(await within(post(), 'forum-notes-marker').count()).toBe(0);
  });

  it('shows nothing outside a post view', async () => {
    summaries = { [hexOf(POST)]: { scoreUp: 1, labels: [label('spam')] } };
    await page.evaluate((h) => (window as any).harness.forums.showStatementsAlone(h), hexOf(POST));
    await testid('statements-alone').waitFor({ state: 'attached' });
    expect(await testid('statements-alone').innerHTML()).toBe('');
  });
});

describe('quick sheet', () => {
  const sheet = () => page.locator('[data-testid="forum-quick-sheet"]');
  const option = (id: string) => within(sheet(), id);
  const pending = () => within(sheet(), 'forum-sheet-pending');
  const noteInput = () => within(pending(), 'forum-sheet-note-input');
  const confirmButton = () => within(pending(), 'forum-sheet-confirm');
  const reacted = (fields: Record<string, unknown>) => [{ uid: hexOf(ME), key: FORUM.key, ...fields }];
  const aboutPost = { subjectType: 'forumPost', subject: hexOf(POST) };

  async function openSheet(author = BOB): Promise<void> {
    await page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());
    const loads = sent('forum.notes').length;
    await showPost(author);
    await within(postBar(), 'forum-moderate').click();
    await sheet().waitFor();
    await expect.poll(() => sent('forum.notes').length).toBeGreaterThan(loads);
  }

  /** Holds the sheet's own loads (the two summaries and the notes) for the test to answer; the post view's are answered. */
  function holdSheetLoads(): Call[] {
    const held: Call[] = [];
    fake.method(SUMMARY_LOADS, (call) => {
      const [{ subjects }] = call.args as [{ subjects: Uint8Array[] }];
      if (subjects.length === 2) held.push(call);
      else call.ack(subjects.map((s) => ({ subject: s })));
    });
    fake.method('forum.notes', (call) => void held.push(call));
    return held;
  }

  it('asks for both summaries and the notes together, and keeps what it shows when a reload fails', async () => {
    // A comment makes the post view ask about more than the sheet's two subjects.
    comments = [{ hash: COMMENT, uid: CARA }];
    const held = holdSheetLoads();
    await openSheet();
    await expect.poll(() => held.length).toBe(2);
    expect(sent(SUMMARY_LOADS).at(-1)).toEqual([{ uid: hexOf(ME), key: FORUM.key, subjects: [hexOf(POST), hexOf(BOB)] }]);
    expect(sent('forum.notes')).toEqual([[{ uid: hexOf(ME), key: FORUM.key, subject: hexOf(BOB) }]]);
    const statements = held.find((c) => c.op === SUMMARY_LOADS)!;
    const notesCall = held.find((c) => c.op === 'forum.notes')!;
    statements.ack([
      { subject: bytes(POST), mine: [{ hash: bytes(0xd1), kind: 'decision', subjectType: 'forumPost', label: 'worth_reading' }] },
      { subject: bytes(BOB), mine: [{ hash: bytes(0xd2), kind: 'decision', subjectType: 'identity', label: 'spam' }] },
    ]);
    notesCall.ack([
      { hash: bytes(0xd3), kind: 'mark', note: 'kind', createdAt: Date.now() },
      { hash: bytes(0xd4), kind: 'mark', note: '' },
    ]);
    await expect.poll(() => option('forum-sheet-label-worth_reading').getAttribute('aria-pressed')).toBe('true');
    expect(await option('forum-sheet-stop-spam').textContent()).toBe('SpamYour decision — choose again to take it back');
    expect(await option('forum-sheet-stop-abusive').textContent()).toBe('Abusive');
    expect(await within(sheet(), 'forum-sheet-notes').locator('li').allTextContents()).toEqual(['kind · Just nowWithdraw']);

    // Only the sheet's loads fail; the post view behind it would say so.
    fake.method(SUMMARY_LOADS, (call) => {
      const [{ subjects }] = call.args as [{ subjects: Uint8Array[] }];
      if (subjects.length === 2) call.err(500, 'broken');
      else call.ack(subjects.map((s) => ({ subject: s })));
    });
    fake.method('forum.notes', (call) => call.err(500, 'broken'));
    await changed();
    await expect.poll(() => warnings.filter((w) => /^forum\.(statements|notes):/.test(w)).length).toBe(2);
    expect(await option('forum-sheet-label-worth_reading').getAttribute('aria-pressed')).toBe('true');
    expect(await within(sheet(), 'forum-sheet-notes').locator('li').count()).toBe(1);
    expect(await toasts()).toEqual([]);

    // The held decision and note are taken back by a press.
    answerAsUsual();
    await option('forum-sheet-stop-spam').click();
    await within(sheet(), 'forum-sheet-note-withdraw').click();
    await expect.poll(() => sent('forum.withdraw')).toEqual([[{ uid: hexOf(ME), hash: hexOf(0xd2) }], [{ uid: hexOf(ME), hash: hexOf(0xd3) }]]);
    expect(await pending().count()).toBe(0);
  });

  it('starts each audience at its kind’s default', async () => {
    await openSheet();
    const audiences = [
      ['forum-sheet-share-content', 'public'],
      ['forum-sheet-share-fallacy', 'contacts'],
      ['forum-sheet-share-note', 'self'],
      ['forum-sheet-share-stop', 'contacts'],
    ];
    for (const [id, value] of audiences) expect(await option(id).inputValue(), id).toBe(value);
    expect(await option('forum-sheet-share-note').locator('option').allTextContents()).toEqual(['Just me', 'Contacts', 'Everyone']);
    expect(await option('forum-sheet-share-note').getAttribute('title')).toBe('Who sees this');
  });

  it('says "Worth reading" at once and takes it back on a second press; "Spam" only asks', async () => {
    await openSheet();
    await option('forum-sheet-label-worth_reading').click();
    await expect.poll(() => sent('forum.react')).toEqual([reacted({ kind: 'decision', ...aboutPost, label: 'worth_reading', share: 'public' })]);
    expect(await pending().count()).toBe(0);
    summaries = { [hexOf(POST)]: { mine: [{ hash: bytes(0xd1), kind: 'decision', subjectType: 'forumPost', label: 'worth_reading' }] } };
    await changed();
    await expect.poll(() => option('forum-sheet-label-worth_reading').getAttribute('aria-pressed')).toBe('true');
    await option('forum-sheet-label-worth_reading').click();
    await expect.poll(() => sent('forum.withdraw')).toEqual([[{ uid: hexOf(ME), hash: hexOf(0xd1) }]]);
    await option('forum-sheet-label-spam').click();
    expect(await confirmButton().textContent()).toBe('Label it');
    expect(await option('forum-sheet-label-spam').getAttribute('data-chosen')).toBe('true');
    expect(sent('forum.react')).toHaveLength(1);
  });

  it('closes the panel on the same choice again, and another choice replaces it with an empty note', async () => {
    await openSheet();
    await option('forum-sheet-label-spam').click();
    await noteInput().fill('draft');
    await option('forum-sheet-label-abusive').click();
    expect(await within(pending(), 'forum-sheet-confirm').textContent()).toBe("Yes, it's aimed at a person");
    expect(await noteInput().inputValue()).toBe('');
    await option('forum-sheet-fallacy-straw_man').click();
    expect(await pending().count()).toBe(1);
    expect(await pending().textContent()).toContain('Attacks a distorted version of the argument');
    await option('forum-sheet-fallacy-straw_man').click();
    expect(await pending().count()).toBe(0);
    await option('forum-sheet-stop-abusive').click();
    await within(pending(), 'form-cancel').click();
    expect(await pending().count()).toBe(0);
    expect(sent('forum.react')).toEqual([]);
  });

  it('asks for each weighty choice with its own texts and sends it with the trimmed note or none', async () => {
    const optional = 'Add a short reason (optional)';
    const cases: { choice: string; share?: [string, string]; guidance: string; placeholder: string; confirm: string; note: string; sends: Record<string, unknown> }[] = [
      {
        choice: 'forum-sheet-label-spam',
        guidance: 'Spam tells people who use your moderation to hide this — filtering is not active yet.',
        placeholder: optional,
        confirm: 'Label it',
        note: '',
        sends: { kind: 'decision', ...aboutPost, label: 'spam', share: 'public' },
      },
      {
        choice: 'forum-sheet-label-abusive',
        share: ['forum-sheet-share-content', 'self'],
        guidance: 'Is it aimed at a person rather than an argument? If you just disagree, use ▼.',
        placeholder: optional,
        confirm: "Yes, it's aimed at a person",
        note: ' rude ',
        sends: { kind: 'decision', ...aboutPost, label: 'abusive', note: 'rude', share: 'self' },
      },
      {
        choice: 'forum-sheet-label-misleading',
        guidance: 'Misleading needs a short note saying why, so others can judge.',
        placeholder: 'Say briefly what is misleading (required)',
        confirm: 'Label it',
        note: '  why  ',
        sends: { kind: 'decision', ...aboutPost, label: 'misleading', note: 'why', share: 'public' },
      },
      {
        choice: 'forum-sheet-fallacy-straw_man',
        guidance: 'Attacks a distorted version of the argument',
        placeholder: optional,
        confirm: 'Tag it',
        note: '   ',
        sends: { kind: 'annotation', ...aboutPost, fallacy: 'straw_man', share: 'contacts' },
      },
      {
        choice: 'forum-sheet-stop-spam',
        share: ['forum-sheet-share-stop', 'public'],
        guidance: 'This tells people who use your moderation to hide what this person writes — filtering is not active yet.',
        placeholder: optional,
        confirm: 'Stop seeing',
        note: '',
        sends: { kind: 'decision', subjectType: 'identity', subject: hexOf(BOB), label: 'spam', share: 'public' },
      },
    ];
    for (const c of cases) {
      fake.frames.length = 0;
      await openSheet();
      if (c.share) await option(c.share[0]).selectOption(c.share[1]);
      await option(c.choice).click();
      expect(await pending().locator('p').textContent(), c.choice).toBe(c.guidance);
      expect(await noteInput().getAttribute('placeholder'), c.choice).toBe(c.placeholder);
      expect(await confirmButton().textContent(), c.choice).toBe(c.confirm);
      await noteInput().fill(c.note);
      await confirmButton().click();
      await expect.poll(() => sent('forum.react'), c.choice).toEqual([reacted(c.sends)]);
      await pending().waitFor({ state: 'detached' });
    }
  });

  it('keeps "Misleading" unconfirmed while its note is blank, and focuses the note', async () => {
    await openSheet();
    await option('forum-sheet-label-misleading').click();
    await expect.poll(() => noteInput().evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await confirmButton().isDisabled()).toBe(true);
    await noteInput().fill('   ');
    expect(await confirmButton().isDisabled()).toBe(true);
    await noteInput().fill('x');
    expect(await confirmButton().isDisabled()).toBe(false);
  });

  it('saves a trimmed note about the author for the chosen audience and empties the field', async () => {
    await openSheet();
    const input = option('forum-sheet-new-note-input');
    const save = option('forum-sheet-note-save');
    expect(await input.getAttribute('placeholder')).toBe('Something to remember about Bob');
    expect(await within(sheet(), 'forum-sheet-author').locator('h4').allTextContents()).toEqual(['Note on Bob…', 'Stop seeing Bob…']);
    await input.fill('   ');
    expect(await save.isDisabled()).toBe(true);
    await input.fill('  lives nearby ');
    await save.click();
    await expect.poll(() => sent('forum.react')).toEqual([reacted({ kind: 'mark', subjectType: 'identity', subject: hexOf(BOB), note: 'lives nearby', share: 'self' })]);
    await expect.poll(() => input.inputValue()).toBe('');
  });

  it("has no section about the author on the user's own item", async () => {
    await openSheet(ME);
    expect(await sheet().locator('h3').allTextContents()).toEqual(['About this post', 'About the reasoning']);
    expect(await within(sheet(), 'forum-sheet-author').count()).toBe(0);
    expect(await within(sheet(), 'forum-sheet-share-note').count()).toBe(0);
  });

  it('disables every option while a statement is being sent', async () => {
    const held: Call[] = [];
    fake.method('forum.react', (call) => void held.push(call));
    await openSheet();
    const enabled = () => sheet().locator('.forum-sheet-option:enabled').count();
    const all = await sheet().locator('.forum-sheet-option').count();
    expect(all).toBe(6 + 10 + 3);
    await option('forum-sheet-label-off_topic').click();
    await expect.poll(enabled).toBe(0);
    await expect.poll(() => held.length).toBe(1);
    held[0].ack(null);
    await expect.poll(enabled).toBe(all);
  });

  it('keeps the pending choice and its note when saving fails', async () => {
    fake.method('forum.react', (call) => call.err(400, 'unknown label'));
    await openSheet();
    await option('forum-sheet-label-spam').click();
    await noteInput().fill('keep me');
    await confirmButton().click();
    await expect.poll(toasts).toEqual(["error: Couldn't save that: unknown label"]);
    expect(await noteInput().inputValue()).toBe('keep me');
    expect(await confirmButton().isDisabled()).toBe(false);
  });

  it('says nothing is hidden yet, and "Done" closes it', async () => {
    await openSheet();
    expect(await sheet().locator('footer p').textContent()).toBe('Labels, tags and notes are stored and shared as you choose. Nothing is hidden or reordered yet.');
    await within(sheet(), 'forum-sheet-close').click();
    await sheet().waitFor({ state: 'detached' });
  });
});
