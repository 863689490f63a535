// The document inspector in Chromium against the fake backend: loading and
// reloading, the Access tab's audience and write rules, the history with its
// older edits, the signatures, opening further documents, delete and purge.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type Call } from '../support/fake-backend';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hx = (v: unknown) => Buffer.from(v as Uint8Array).toString('hex');
const me = { uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const T = Date.UTC(2026, 0, 1);

const DOC = 0x10;
const PARENT = 0x11;
const GRAND = 0x12;

interface DocOptions {
  type?: string;
  name?: string;
  share?: Record<string, unknown> | null;
  parent?: number;
  write?: Record<string, unknown>;
  signed?: Record<string, unknown>[];
  editCount?: number;
  /** How many edits the first page carries. */
  edits?: number;
}

const edit = (i: number) => ({ update: { $set: { name: `n${i}` } }, uid: bytes(1), time: T + i, hash: bytes(0x80 + (i % 64)) });

function inspectAnswer(fill: number, o: DocOptions = {}) {
  const raw: Record<string, unknown> = { name: o.name ?? 'Garden', uid: bytes(1), time: T };
  if (o.share !== undefined) raw.share = o.share;
  if (o.parent !== undefined) raw.parent = bytes(o.parent);
  if (o.write) raw.write = o.write;
  const edits = Array.from({ length: o.edits ?? 0 }, (_, i) => edit(i));
  return {
    hash: bytes(fill),
    type: o.type ?? 'discussion',
    owner: bytes(1),
    created: T,
    updated: T,
    raw,
    rendered: { name: o.name ?? 'Garden', rendered: true },
    share: o.share ?? null,
    signed: o.signed ?? null,
    versions: { original: { name: 'first' }, edits, states: edits.map((_, i) => ({ name: `n${i}` })), editCount: o.editCount ?? edits.length },
  };
}

/** What each page method answers, by the hash asked for; absent: 404 "document not found". */
class World {
  inspect = new Map<string, unknown>();
  stored = new Map<string, unknown>();
  verify: (call: Call) => void = (call) => call.ack({ valid: true, signatures: [] });
  fake = startingBackend([me])
    .method('debug.document.inspect', (call) => {
      const a = this.inspect.get(hx((call.args as unknown[])[0]));
      if (a === undefined) call.err(404, 'document not found');
      else if (typeof a === 'function') a(call);
      else call.ack(a);
    })
    .method('debug.document.verify', (call) => this.verify(call))
    .method('debug.ds.get', (call) => {
      const d = this.stored.get(hx((call.args as unknown[])[0]));
      if (d === 'refuse') call.err(500, 'debug.ds.get: broken');
      else call.ack(d ?? null);
    });
  reset(): void {
    this.inspect.clear();
    this.stored.clear();
    this.verify = (call) => call.ack({ valid: true, signatures: [] });
    this.fake.frames.length = 0;
    this.fake.sent.length = 0;
  }
  calls = (op: string) => this.fake.frames.filter((f) => f.op === op).map((f) => f.args as unknown[]);
}

// One page for the whole file: each test starts from an empty world and an
// empty modal stack.
const browser = useHarnessBrowser();
let shared: Page;
const world = new World();

beforeAll(async () => {
  ({ page: shared } = await browser.open(world.fake, { context: { viewport: { width: 1200, height: 800 } } }));
});

async function fresh(): Promise<World> {
  await shared.evaluate(() => {
    const h = (window as any).harness;
    h.clear();
    h.view.getState().modal.closeAll();
  });
  world.reset();
  return world;
}

async function open(_world: World): Promise<Page> {
  return shared;
}

const show = (page: Page, fill: number, store?: string) => page.evaluate(([h, s]) => (window as any).harness.showInspector(h, s), [hex(fill), store] as const);
const text = (page: Page, testid: string) => page.locator(`[data-testid="${testid}"]`).first().textContent();
const tabLabel = (page: Page, tab: string) => page.locator(`[data-testid="inspector-tab-${tab}"] .inspector-tab-label`).textContent();
const loaded = (page: Page) => page.locator('[data-testid="inspector-tab-content"]').waitFor({ timeout: 10_000 });

describe('loading', () => {
  it('says "Not connected" without a connection', async () => {
    const world = await fresh();
    const page = await open(world);
    await show(page, DOC, 'offline');
    await expect.poll(() => text(page, 'inspector-error')).toBe('Not connected');
    expect(world.calls('debug.document.inspect')).toEqual([]);
  });

  it('shows a refusal as the backend says it, else "Failed to load", and drops the shown content', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { name: 'Garden' }));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    expect(await text(page, 'inspector-title')).toBe('Garden');
    world.inspect.delete(hex(DOC));
    await page.locator('[data-testid="inspector-reload"]').click();
    await expect.poll(() => text(page, 'inspector-error')).toBe('document not found');
    expect(await page.locator('[data-testid="inspector-tab-content"]').count()).toBe(0);
    expect(await text(page, 'inspector-title')).toBe('10101010…101010');
    world.inspect.set(hex(DOC), (call: Call) => call.err(500, ''));
    await show(page, PARENT);
    world.inspect.set(hex(PARENT), (call: Call) => call.err(500, ''));
    await page.locator('[data-testid="inspector-reload"]').click();
    await expect.poll(() => text(page, 'inspector-error')).toBe('Failed to load');
  });

  it('keeps the shown answer on Reload until the new one replaces it, and sends verify after inspect', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { name: 'Old' }));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    let held: Call | undefined;
    world.inspect.set(hex(DOC), (call: Call) => (held = call));
    await page.locator('[data-testid="inspector-reload"]').click();
    await world.fake.until(() => held !== undefined);
    expect(await text(page, 'inspector-title')).toBe('Old');
    expect(await page.locator('[data-testid="inspector-loading"]').count()).toBe(0);
    held!.ack(inspectAnswer(DOC, { name: 'New' }));
    await expect.poll(() => text(page, 'inspector-title')).toBe('New');
    const order = world.fake.frames.filter((f) => typeof f.op === 'string' && f.op.startsWith('debug.document')).map((f) => f.op);
    expect(order).toEqual(['debug.document.inspect', 'debug.document.verify', 'debug.document.inspect', 'debug.document.verify']);
  });

  it('returns to the Content tab for a new hash', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { name: 'One' }));
    world.inspect.set(hex(PARENT), inspectAnswer(PARENT, { name: 'Two' }));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    await page.locator('[data-testid="inspector-tab-history"]').click();
    await page.locator('[data-testid="inspector-body-history"]').waitFor();
    await show(page, PARENT);
    await expect.poll(() => text(page, 'inspector-title')).toBe('Two');
    expect(await page.locator('[data-testid="inspector-body-content"]').count()).toBe(1);
  });

  it('shows the rendered row first, the stored document on "Stored", with share, write and signed closed', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { share: { self: true }, write: { '*': 'uid' } }));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    const keys = () => page.locator('[data-testid="inspector-body-content"] .json-tree > *').evaluateAll((els) => els.map((e) => e.textContent));
    expect((await keys()).some((k) => k!.startsWith('rendered'))).toBe(true);
    await page.locator('[data-testid="inspector-stored"]').click();
    const nodes = page.locator('[data-testid="inspector-body-content"] [data-testid="json-node"]');
    expect(await nodes.evaluateAll((els) => els.map((e) => [e.getAttribute('data-key'), e.getAttribute('data-open')]))).toEqual([
      ['share', 'false'],
      ['write', 'false'],
    ]);
  });
});

describe('the Access tab', () => {
  const asParent = { ref: 'parent' };
  const chainOf = (page: Page) =>
    page.locator('[data-testid="inspector-chain"]').evaluateAll((els) => els.map((e) => e.querySelector('[data-testid="inspector-chain-type"]')!.textContent));

  async function access(world: World, options: DocOptions): Promise<Page> {
    world.inspect.set(hex(DOC), inspectAnswer(DOC, options));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    await page.locator('[data-testid="inspector-tab-access"]').click();
    await page.locator('[data-testid="inspector-body-access"]').waitFor();
    return page;
  }

  it('lists both ancestors that take their parent\'s audience, nearest first', async () => {
    const world = await fresh();
    world.stored.set(hex(PARENT), { _type: 'folder', share: asParent, parent: bytes(GRAND), uid: bytes(1) });
    world.stored.set(hex(GRAND), { _type: 'workspace', share: { users: { [hex(3)]: { license: 'SRL' } } }, uid: bytes(1) });
    const page = await access(world, { share: asParent, parent: PARENT });
    await expect.poll(() => chainOf(page)).toEqual(['folder', 'workspace']);
    expect(world.calls('debug.ds.get').map((a) => hx(a[0]))).toEqual([hex(PARENT), hex(GRAND)]);
    expect(await tabLabel(page, 'access')).toBe('Owner + as parent');
    expect(await page.locator('[data-testid="inspector-nobody"]').count()).toBe(0);
    expect(await text(page, 'inspector-write')).toBe("A child: its parent's $child rules govern it.");
  });

  it('stops a parent cycle at the first repeat, and a failing fetch ends the chain silently', async () => {
    const world = await fresh();
    world.stored.set(hex(PARENT), { _type: 'folder', share: asParent, parent: bytes(GRAND) });
    world.stored.set(hex(GRAND), { _type: 'folder', share: asParent, parent: bytes(PARENT) });
    const page = await access(world, { share: asParent, parent: PARENT });
    await expect.poll(() => chainOf(page)).toEqual(['folder', 'folder']);
    expect(world.calls('debug.ds.get')).toHaveLength(2);

    const failing = await fresh();
    failing.stored.set(hex(PARENT), { _type: 'folder', share: asParent, parent: bytes(GRAND) });
    failing.stored.set(hex(GRAND), 'refuse');
    const second = await access(failing, { share: asParent, parent: PARENT });
    await failing.fake.until(() => failing.fake.sent.filter((f) => f.err !== undefined).length > 0);
    await expect.poll(() => chainOf(second)).toEqual(['folder']);
    expect(await second.locator('[data-testid="toast-error-dialog"]').count()).toBe(0);
  });

  const cases: [string, DocOptions, string, string | null, string][] = [
    ['no share and no parent', {}, 'Owner only', 'Nobody else.', 'No write rules: immutable.'],
    [
      'a parent without {ref: "parent"}',
      { parent: PARENT },
      'Owner only',
      "Nobody else. A child does not take its parent's audience unless its share says ref: 'parent'.",
      "A child: its parent's $child rules govern it.",
    ],
    ['a public entry', { share: { public: { license: 'SRL' } }, write: { '*': 'uid' } }, 'Public', null, ''],
    ['two users and one token', { share: { users: { [hex(3)]: {}, [hex(4)]: {} }, tokens: { a: 'tok' } } }, 'Owner + 2 users, 1 token', null, 'No write rules: immutable.'],
    ['own devices alone', { share: { self: true } }, 'Own devices', 'Nobody else.', 'No write rules: immutable.'],
  ];
  it.each(cases)('%s', async (_, options, label, nobody, write) => {
    const world = await fresh();
    const page = await access(world, options);
    expect(await tabLabel(page, 'access')).toBe(label);
    if (nobody === null) expect(await page.locator('[data-testid="inspector-nobody"]').count()).toBe(0);
    else expect(await text(page, 'inspector-nobody')).toBe(nobody);
    if (write === '') {
      expect(await page.locator('[data-testid="inspector-write"]').count()).toBe(0);
      expect(await page.locator('[data-testid="inspector-body-access"] [data-testid="json-tree"]').count()).toBeGreaterThan(0);
    } else expect(await text(page, 'inspector-write')).toBe(write);
  });
});

describe('the History tab', () => {
  const summaries = (page: Page) => page.locator('[data-testid="inspector-edit-summary"]').allTextContents();

  it('shows 50 of 120 edits, loads 50 more on one press, then offers the last 20; a refused page restores the count', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { edits: 50, editCount: 120 }));
    let refuse = false;
    let held: Call | undefined;
    world.fake.method('debug.document.edits', (call) => {
      if (refuse) return call.err(500, 'debug.document.edits: broken');
      held = call;
    });
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    expect(await text(page, 'inspector-tab-history')).toContain('120');
    await page.locator('[data-testid="inspector-tab-history"]').click();
    expect(await page.locator('[data-testid="inspector-edit"]').count()).toBe(50);
    const older = page.locator('[data-testid="inspector-older"]');
    expect(await older.textContent()).toBe('70 older edits');
    await older.click();
    await world.fake.until(() => held !== undefined);
    expect(await older.textContent()).toBe('Loading…');
    expect(await older.isDisabled()).toBe(true);
    expect(world.calls('debug.document.edits').map((a) => [hx(a[0]), a[1], a[2]])).toEqual([[hex(DOC), 50, 50]]);
    const more = Array.from({ length: 50 }, (_, i) => edit(50 + i));
    held!.ack({ edits: more, states: more.map(() => ({ s: 1 })), editCount: 120 });
    await expect.poll(() => older.textContent()).toBe('20 older edits');
    expect(await page.locator('[data-testid="inspector-edit"]').count()).toBe(100);
    refuse = true;
    await older.click();
    await world.fake.until(() => world.calls('debug.document.edits').length === 2);
    await expect.poll(() => older.textContent()).toBe('20 older edits');
    expect(await older.isDisabled()).toBe(false);
    expect(world.calls('debug.document.edits')[1][2]).toBe(100);
  });

  it('summarises each edit and ends with "created"', async () => {
    const world = await fresh();
    const a = inspectAnswer(DOC);
    a.versions = {
      original: { name: 'first' },
      edits: [
        { update: { $set: { name: 'n', description: 'd' } }, uid: bytes(1), time: T, hash: bytes(0x81) },
        { update: { $set: { a: 1 }, $unset: { b: '' } }, uid: bytes(1), time: T, hash: bytes(0x82) },
        { update: {}, uid: bytes(1), time: T, hash: bytes(0x83) },
      ] as any,
      states: [{ name: "n" }, null, null] as any,
      editCount: 3,
    };
    world.inspect.set(hex(DOC), a);
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    await page.locator('[data-testid="inspector-tab-history"]').click();
    expect(await summaries(page)).toEqual(['set name, description', 'set a · unset b', 'edit']);
    expect(await page.locator('[data-testid="inspector-older"]').count()).toBe(0);
    expect(await page.locator('[data-testid="inspector-history"] > li').last().getAttribute('data-testid')).toBe('inspector-created');
    expect(await page.locator('[data-testid="inspector-created"] summary').textContent()).toMatch(/^created /);
    await page.locator('[data-testid="inspector-edit"] summary').first().click();
    expect(await page.locator('[data-testid="inspector-edit"]').first().locator('summary', { hasText: 'State after' }).count()).toBe(1);
    expect(await page.locator('[data-testid="inspector-edit"]').nth(1).locator('summary', { hasText: 'State after' }).count()).toBe(0);
  });
});

describe('the Signatures tab', () => {
  const sig = (claim?: unknown) => ({ uid: bytes(1), sign: new Uint8Array(64).fill(7), algo: 'ed25519', ...(claim !== undefined ? { claim } : {}) });
  const rows: [string, Record<string, unknown>[], (call: Call) => void, string][] = [
    ['none', [], (call) => call.ack({ valid: true, signatures: [] }), 'Unsigned'],
    ['one false verdict', [sig(), sig()], (call) => call.ack({ valid: false, signatures: [{ valid: true }, { valid: false }] }), 'Invalid'],
    ['all true', [sig()], (call) => call.ack({ valid: true, signatures: [{ valid: true }] }), 'Signed'],
    ['a refused verify', [sig()], (call) => call.err(500, 'debug.document.verify: no core'), 'Signed?'],
    ['a malformed verify', [sig()], (call) => call.ack({ valid: true, signatures: 'all' }), 'Signed?'],
  ];
  it.each(rows)('%s', async (_, signed, verify, label) => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { signed }));
    world.verify = verify;
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    await world.fake.until(() => world.fake.sent.some((f) => f.ack === world.fake.frames.find((x) => x.op === 'debug.document.verify')?.id || f.err === world.fake.frames.find((x) => x.op === 'debug.document.verify')?.id));
    await expect.poll(() => tabLabel(page, 'signatures')).toBe(label);
    await page.locator('[data-testid="inspector-tab-signatures"]').click();
    if (signed.length === 0) expect(await text(page, 'inspector-unsigned')).toBe('Not signed.');
    else expect(await page.locator('[data-testid="inspector-signature"]').count()).toBe(signed.length);
  });

  it('shows a claim of invalid UTF-8 bytes with replacement characters', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { signed: [sig(new Uint8Array([0x6f, 0x6b, 0xc3])), sig('plain')] }));
    const page = await open(world);
    await show(page, DOC);
    await loaded(page);
    await page.locator('[data-testid="inspector-tab-signatures"]').click();
    expect(await page.locator('[data-testid="inspector-claim"]').allTextContents()).toEqual(['claim ok\ufffd', 'claim plain']);
    expect(await page.locator('[data-testid="inspector-signature"]').first().locator('[data-testid="hash-chip-open"]').count()).toBe(0);
  });
});

describe('navigation and actions', () => {
  it('opens a hash from the value tree with Back, which returns to the first document with a fresh load', async () => {
    const world = await fresh();
    const first = inspectAnswer(DOC, { name: 'First' });
    (first.rendered as any).link = bytes(PARENT);
    world.inspect.set(hex(DOC), first);
    world.inspect.set(hex(PARENT), inspectAnswer(PARENT, { name: 'Second' }));
    const page = await open(world);
    await page.evaluate((h) => (window as any).harness.inspect(h), hex(DOC));
    await loaded(page);
    expect(await page.locator('[data-testid="inspector-back"]').count()).toBe(0);
    await page.locator('[data-testid="inspector-body-content"] [data-testid="hash-chip-open"]').first().click();
    await expect.poll(() => text(page, 'inspector-title')).toBe('Second');
    await page.locator('[data-testid="inspector-back"]').click();
    await expect.poll(() => text(page, 'inspector-title')).toBe('First');
    expect(await page.locator('[data-testid="inspector-back"]').count()).toBe(0);
    expect(world.calls('debug.document.inspect').map((a) => hx(a[0]))).toEqual([hex(DOC), hex(PARENT), hex(DOC)]);
    expect(await page.evaluate(() => (window as any).harness.modalDepth())).toBe(1);
  });

  const confirmText = async (page: Page) => [await page.locator('[data-testid="confirm-dialog"] h2').textContent(), await page.locator('[data-testid="confirm-dialog"] p').textContent()];

  it('deletes after asking, with the own uid, and closes the inspector', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC));
    world.fake.answer('document.delete', [bytes(DOC)]);
    const page = await open(world);
    await page.evaluate((h) => (window as any).harness.inspect(h), hex(DOC));
    await loaded(page);
    await page.locator('[data-testid="inspector-more"]').click();
    await page.locator('[data-testid="inspector-delete"]').click();
    expect(await page.locator('[data-testid="confirm-dialog"] h2').textContent()).toBe('Delete document');
    expect(await page.locator('[data-testid="confirm-dialog"] p').textContent()).toBe('Delete this discussion? You can restore it from Settings → Trash.');
    await page.locator('[data-testid="confirm-confirm"]').click();
    await expect.poll(() => page.evaluate(() => (window as any).harness.modalDepth())).toBe(0);
    expect(world.calls('document.delete').map((a) => a.map(hx))).toEqual([[hex(1), hex(DOC)]]);
  });

  it('sends nothing on a declined question, or on Delete without an own identity', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC));
    const page = await open(world);
    await show(page, DOC, 'no-identity');
    await loaded(page);
    for (const [item, answer] of [
      ['inspector-purge', 'confirm-cancel'],
      ['inspector-delete', 'confirm-confirm'],
    ]) {
      await page.locator('[data-testid="inspector-more"]').click();
      await page.locator(`[data-testid="${item}"]`).click();
      await page.locator(`[data-testid="${answer}"]`).click();
      await page.locator('[data-testid="confirm-dialog"]').waitFor({ state: 'detached' });
    }
    // A request the fake answers after any the page might have sent.
    await page.locator('[data-testid="inspector-reload"]').click();
    await world.fake.until(() => world.calls('debug.document.inspect').length === 2);
    expect(world.calls('document.delete')).toEqual([]);
    expect(world.calls('document.purge')).toEqual([]);
  });

  it('purges after asking; a refusal shows the backend\'s text or "Failed" and keeps the inspector open; both items wait while busy', async () => {
    const world = await fresh();
    world.inspect.set(hex(DOC), inspectAnswer(DOC, { type: 'comment' }));
    const held: Call[] = [];
    world.fake.method('document.purge', (call) => void held.push(call));
    const page = await open(world);
    await page.evaluate((h) => (window as any).harness.inspect(h), hex(DOC));
    await loaded(page);
    const purge = async () => {
      await page.locator('[data-testid="inspector-more"]').click();
      await page.locator('[data-testid="inspector-purge"]').click();
      const asked = await confirmText(page);
      await page.locator('[data-testid="confirm-confirm"]').click();
      return asked;
    };
    expect(await purge()).toEqual([
      'Purge from this device',
      'Permanently removes this comment and its children from the local database. It may come back from a peer.',
    ]);
    await world.fake.until(() => held.length === 1);
    expect(hx(world.calls('document.purge')[0][0])).toBe(hex(DOC));
    await page.locator('[data-testid="inspector-more"]').click();
    expect(await page.locator('[data-testid="inspector-purge"]').isDisabled()).toBe(true);
    expect(await page.locator('[data-testid="inspector-delete"]').isDisabled()).toBe(true);
    // The open menu's shade takes every click outside it, as it does for a user.
    await page.locator('[data-testid="inspector-menu-shade"]').click({ position: { x: 2, y: 2 } });
    held[0].err(500, 'document.purge: locked');
    await expect.poll(() => text(page, 'inspector-error')).toBe('document.purge: locked');
    expect(await page.locator('[data-testid="inspector-tab-content"]').count()).toBe(1);
    expect(await page.evaluate(() => (window as any).harness.modalDepth())).toBe(1);
    await purge();
    await world.fake.until(() => held.length === 2);
    held[1].err(500, '');
    await expect.poll(() => text(page, 'inspector-error')).toBe('Failed');
    await page.locator('[data-testid="inspector-more"]').click();
    expect(await page.locator('[data-testid="inspector-purge"]').isDisabled()).toBe(false);
  });
});
