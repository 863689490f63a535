// The schema-driven form, its pickers, the type list, the explorer and the
// document tree in Chromium against the fake backend, on one page: each
// check mounts its component anew in the harness's second root. The page's
// clock is left alone; times are shown in UTC.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { FakeBackend, signedInBackend, type Call } from '../support/fake-backend';
import { dropFiles } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hexOf = (v: unknown) => Buffer.from(v as Uint8Array).toString('hex');
const ME = 1;
const ALICE = 2;
const me = { uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const alice = { uid: bytes(ALICE), name: 'Alice' };
const ADMIN = { role: 'admin' };
const LONG_RULES = { '*': ['^uid', ADMIN], members: { allow: ADMIN, add: ADMIN, remove: ADMIN }, settings: ADMIN, $delete: ['^uid', ADMIN], extra: 'x'.repeat(120) };
const SHORT_RULES = { '*': 'uid' };

const en = (text: string) => ({ en: text });

/** Capabilities by type; `discussion` has temporal fields, `note` none. */
const specs: Record<string, any> = {
  discussion: {
    type: 'discussion',
    meta: { label: en('Discussion'), description: en('A group chat') },
    fields: {
      name: { label: en('Name') },
      members: { label: en('Members'), temporal: { table: 'discussion_members', key: 'userId' } },
      files: { label: en('Files'), temporal: { table: 'discussion_files', key: 'docHash' } },
    },
    actions: [
      { key: 'rename', label: en('Rename'), category: 'content' },
      { key: 'members.add', label: en('Add member'), category: 'access' },
      { key: 'delete', label: en('Delete') },
    ],
    share: { private: true, description: en('Only the members') },
  },
  note: { type: 'note', meta: { label: en('Note') }, fields: { name: { label: en('Name') } }, actions: [] },
  tag: { type: 'tag', meta: { label: en('Tag') }, fields: {}, actions: [], share: { public: { license: 'SRL' } } },
};

/** Field declarations by type. */
const schemas: Record<string, any> = {
  note: {
    name: { type: 'string', required: true, label: en('Name') },
    count: { type: 'number', required: false },
    due: { type: 'date', required: false },
    kind: { type: 'enum', required: false, values: ['a', 'b'], label: en('Kind') },
    ref: { type: 'hash', required: false, refDoc: 'discussion' },
    image: { type: 'hash', required: false },
    owner: { type: 'uid', required: false },
    tags: { type: 'array', required: false, items: { type: 'string' } },
    nums: { type: 'array', required: false, items: { type: 'number' } },
    flags: { type: 'array', required: false, items: { type: 'boolean' } },
    members: {
      type: 'array',
      required: false,
      items: { type: 'object', properties: { userId: { type: 'uid', required: true }, role: { type: 'enum', required: true, values: ['admin', 'member'], label: en('Role') } } },
    },
    blobby: { type: 'blob', required: false },
  },
  tag: { name: { type: 'string', required: true } },
  discussion: { name: { type: 'string', required: true }, members: { type: 'array', required: false, items: { type: 'object', properties: { userId: { type: 'uid' } } } } },
};
const rules: Record<string, unknown> = { note: LONG_RULES, tag: SHORT_RULES, discussion: LONG_RULES };

/** Stored documents by type for the lists; each {hash, doc, children}. */
let stored: Record<string, any[]> = {};
const node = (fill: number, doc: Record<string, unknown>, children: { type: string; count: number }[] = []) => ({ hash: bytes(fill), doc, children });

function listAnswer(call: Call) {
  const [type, options = {}] = call.args as [string, any];
  const all = (stored[type] ?? []).filter((n) => !options.parent || hexOf(n.doc.parent) === hexOf(options.parent));
  const skip = options.skip ?? 0;
  const limit = options.limit ?? 50;
  call.ack({ items: all.slice(skip, skip + limit), more: skip + limit < all.length });
}

function backend(): FakeBackend {
  return signedInBackend([me, alice])
    .answer('locale.set', 'ok')
    .answer('trash.list', [])
    .answer('admin.request', null)
    .answer('document.get', null)
    .answer('schema.allCapabilities', specs)
    .method('schema.capabilities', (call) => {
      const [type] = call.args as [string];
      if (specs[type]) call.ack(specs[type]);
      else call.err(404, `Unknown document type: ${type}`);
    })
    .method('schema.get', (call) => {
      const [type] = call.args as [string];
      if (schemas[type]) call.ack({ type, meta: {}, fields: schemas[type] });
      else call.err(404, `Unknown document type: ${type}`);
    })
    .method('schema.writeRules', (call) => call.ack(rules[(call.args as [string])[0]] ?? {}))
    .method('debug.ds.list', listAnswer)
    .answer('document.add', bytes(0xad))
    .answer('document.save', bytes(0x5a))
    .answer('document.delete', [])
    .answer('document.purge', []);
}

const browser = useHarnessBrowser();
let fake: FakeBackend;
let page: Page;

beforeAll(async () => {
  fake = backend();
  ({ page } = await browser.open(fake, { context: { viewport: { width: 1200, height: 800 }, timezoneId: 'UTC' } }));
  await page.waitForFunction(() => (window as any).harness.main.getState().identity !== null, undefined, { timeout: 20_000 });
});

beforeEach(async () => {
  stored = {};
  fake = fake.answer('document.add', bytes(0xad)).answer('document.save', bytes(0x5a)).answer('document.get', null).method('debug.ds.list', listAnswer);
  await page.evaluate(() => {
    const h = (window as any).harness;
    h.clear();
    h.schema.log.length = 0;
    h.view.getState().toast.items.forEach((t: { id: number }) => h.view.getState().toast.dismiss(t.id));
  });
});

const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
const calls = (op: string) => fake.frames.filter((f) => f.op === op);
const argsOf = (op: string) => calls(op).map((f) => f.args as any[]);
const schema = (fn: string, ...args: unknown[]) => page.evaluate(([f, a]) => (window as any).harness.schema[f as string](...(a as unknown[])), [fn, args] as const);
const log = () => page.evaluate(() => [...(window as any).harness.schema.log] as string[]);
/** Waits until a request sent after `count` earlier ones of the method has arrived. */
const nextCall = async (op: string, count: number) => {
  await expect.poll(() => calls(op).length).toBeGreaterThan(count);
  return calls(op)[count].args as any[];
};

describe('SchemaForm', () => {
  it('saves an untouched document with its date as it was, without the envelope keys', async () => {
    const due = Date.UTC(2024, 2, 5, 9, 7, 31, 250);
    fake.answer('document.get', { name: 'Plans', due, hash: bytes(7), type: 'note', uid: bytes(ME), write: LONG_RULES, share: { public: {} }, parent: bytes(3), _type: 'note' });
    const saves = calls('document.save').length;
    await schema('form', 'note', { edit: hex(7) });
    await expect.poll(() => testid('schema-form-name').inputValue()).toBe('Plans');
    expect(await page.locator('h3').textContent()).toBe('Edit Note');
    expect(argsOf('document.get').at(-1)).toEqual([hex(7)]);
    await testid('schema-form-submit').click();
    const [owner, hash, values] = await nextCall('document.save', saves);
    expect([hexOf(owner), hexOf(hash)]).toEqual([hex(ME), hex(7)]);
    expect(values).toEqual({ name: 'Plans', due, _type: 'note' });
    await expect.poll(log).toEqual([`saved:${hex(7)}`]);
  });

  it.each([
    ['private', undefined],
    ['users', { users: { [hex(ME)]: { license: 'PRIVATE' } } }],
    ['public', { public: { license: 'SRL' } }],
  ])('creates with the share choice %s', async (choice, share) => {
    const adds = calls('document.add').length;
    await schema('form', 'note', { parent: hex(3) });
    await testid('schema-form-name').fill('Plans');
    await testid('schema-form-advanced').click();
    await testid(`schema-form-share-${choice}`).check();
    await testid('schema-form-name').press('Enter');
    const [owner, type, doc] = await nextCall('document.add', adds);
    expect([hexOf(owner), type]).toEqual([hex(ME), 'note']);
    expect('share' in doc).toBe(share !== undefined);
    expect(doc.share).toEqual(share);
    expect(hexOf(doc.uid)).toBe(hex(ME));
    expect(hexOf(doc.parent)).toBe(hex(3));
    expect(doc.write).toEqual(LONG_RULES);
    await expect.poll(log).toEqual([`saved:${hex(0xad)}`]);
  });

  it("sends the type's default rules and share without the advanced section opened", async () => {
    const adds = calls('document.add').length;
    await schema('form', 'tag');
    await testid('schema-form-name').fill('red');
    await testid('schema-form-submit').click();
    const [, , doc] = await nextCall('document.add', adds);
    expect(doc.write).toEqual(SHORT_RULES);
    expect(doc.share).toEqual({ public: { license: 'SRL' } });
  });

  it.each([
    ['note', LONG_RULES],
    ['tag', SHORT_RULES],
  ])('previews the rules of %s cut to 200 characters and "..."', async (type, written) => {
    await schema('form', type);
    await testid('schema-form-advanced').click();
    const text = await testid('schema-form-rules').textContent();
    expect(text).toBe(`${JSON.stringify(written, null, 2).slice(0, 200)}...`);
  });

  it('edits lists: records with working pickers, renumbering, and new elements by kind', async () => {
    const adds = calls('document.add').length;
    await schema('form', 'note');
    await testid('schema-form-members-add').click();
    const role = testid('schema-form-members.0.role');
    expect(await role.getAttribute('id')).toBe('field-members-0-role');
    expect(await role.locator('option').first().textContent()).toBe('Select Role…');
    await testid('schema-form-members.0.userId').selectOption(hex(ME));
    await role.selectOption('admin');
    await testid('schema-form-members-add').click();
    await testid('schema-form-members.1.role').selectOption('member');
    await testid('schema-form-members-remove-0').click();
    await expect.poll(() => testid('schema-form-members-item-0').locator('.schema-form-record-head span').textContent()).toBe('#1');
    expect(await testid('schema-form-members.0.role').inputValue()).toBe('member');
    for (const list of ['tags', 'nums', 'flags']) await testid(`schema-form-${list}-add`).click();
    await testid('schema-form-count').fill('5');
    await testid('schema-form-count').fill('');
    expect(await page.getByText('Unsupported field type: blob').count()).toBe(1);
    await testid('schema-form-submit').click();
    const [, , doc] = await nextCall('document.add', adds);
    expect(doc.members).toEqual([{ role: 'member' }]);
    expect([doc.tags, doc.nums, doc.flags]).toEqual([[''], [0], [false]]);
    expect('count' in doc).toBe(false);
  });

  it('writes the chosen member at once and a path into an empty value makes a record holding a list', async () => {
    const adds = calls('document.add').length;
    await schema('form', 'note');
    await testid('schema-form-members-add').click();
    await testid('schema-form-members.0.userId').selectOption(hex(ALICE));
    await testid('schema-form-members.0.role').selectOption('admin');
    await testid('schema-form-submit').click();
    const [, , doc] = await nextCall('document.add', adds);
    expect(doc.members.map((m: any) => [hexOf(m.userId), m.role])).toEqual([[hex(ALICE), 'admin']]);
  });

  it('disables the submit button from an upload start to its finish', async () => {
    const ingest = fake.hold('files_ingest_bytes');
    try {
      await schema('form', 'note');
      await testid('schema-form-image').waitFor();
      await dropFiles(page, [{ name: 'pic.png', text: 'png', type: 'image/png' }]);
      await expect.poll(() => testid('schema-form-submit').textContent()).toBe('Uploading…');
      expect(await testid('schema-form-submit').isDisabled()).toBe(true);
      ingest.release();
      await expect.poll(() => testid('schema-form-submit').textContent()).toBe('Create');
      expect(await testid('schema-form-submit').isDisabled()).toBe(false);
    } finally {
      ingest.restore();
    }
  });

  it.each([
    ['create', 'document.add', 'not allowed to create', 'not allowed to create'],
    ['create', 'document.add', '', 'Failed to create'],
    ['edit', 'document.save', '', 'Failed to save'],
  ])('%s refused shows the message or its fallback and keeps the values', async (mode, op, msg, shown) => {
    fake.method(op, (call) => call.err(500, msg));
    fake.answer('document.get', { name: 'Plans', _type: 'note' });
    await schema('form', 'note', mode === 'edit' ? { edit: hex(7) } : {});
    await testid('schema-form-name').fill('Kept');
    await testid('schema-form-submit').click();
    await expect.poll(() => testid('schema-form-error').textContent()).toBe(shown);
    expect(await testid('schema-form-name').inputValue()).toBe('Kept');
    expect(await testid('schema-form-submit').isDisabled()).toBe(false);
    expect(await log()).toEqual([]);
  });

  it('stays on "Loading schema…" when the declarations cannot be had', async () => {
    const gets = calls('schema.get').length;
    await schema('form', 'missing');
    await nextCall('schema.get', gets);
    // An answer that comes after the refusal proves the page has read it.
    await page.evaluate(() => (window as any).harness.main.getState().rpc.request('schema.get', ['tag']));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await testid('schema-form-loading').textContent()).toBe('Loading schema…');
  });
});

describe('pickers', () => {
  it('shows only the answer to the newest text, at most 10 case-insensitive matches', async () => {
    const held: Call[] = [];
    fake.method('debug.ds.list', (call) => void held.push(call));
    await schema('picker', 'document', 'discussion');
    await testid('picker-search').pressSequentially('pl');
    await expect.poll(() => held.length).toBe(2);
    const plans = Array.from({ length: 12 }, (_, i) => node(0x40 + i, { name: i % 2 ? `PLAN ${i}` : `plan ${i}` }));
    held[1].ack({ items: [...plans, node(0x70, { name: 'other' })], more: false });
    await expect.poll(() => testid('picker-result').count()).toBe(10);
    held[0].ack({ items: [node(0x71, { name: 'Play' })], more: false });
    // An answer that comes after the older one proves the page has read it.
    await page.evaluate(() => (window as any).harness.main.getState().rpc.request('schema.get', ['tag']));
    expect(await testid('picker-result').count()).toBe(10);
    expect(await testid('picker-result').first().textContent()).toBe(`plan 0 ${hex(0x40).slice(0, 8)}...`);
    expect(held.map((c) => c.args)).toEqual([
      ['discussion', { limit: 50 }],
      ['discussion', { limit: 50 }],
    ]);

    await testid('picker-search').pressSequentially('x');
    await expect.poll(() => held.length).toBe(3);
    held[2].ack({ items: plans, more: false });
    await expect.poll(() => testid('picker-none').textContent()).toBe('No matches found');
  });

  it('a chosen result shows its label and "×", which clears it and passes nothing', async () => {
    stored = { discussion: [node(0x41, { name: 'Plans' })] };
    fake.answer('document.get', { name: 'Plans' });
    await schema('picker', 'document', 'discussion');
    await testid('picker-search').fill('pla');
    await testid('picker-result').click();
    await expect.poll(() => testid('picker-label').textContent()).toBe('Plans');
    expect(await testid('picker').textContent()).toBe('Plans×');
    await testid('picker-clear').click();
    await testid('picker-search').waitFor();
    expect(await log()).toEqual([`change:${hex(0x41)}`, 'change:nothing']);
  });

  it('lists the own identity and the contacts by name, short hex or "Unknown"', async () => {
    await page.evaluate(() => {
      const h = (window as any).harness;
      const { identity, contacts } = h.main.getState();
      h.savedPeople = { identity, contacts };
    });
    try {
      await page.evaluate(
        ([a, b]) => {
          const h = (window as any).harness;
          h.main.setState({
            identity: { uid: h.identifier(a) },
            contacts: [{ uid: h.identifier(b), name: 'Alice' }, { uid: h.identifier('cd'.repeat(32)) }, {}],
          });
        },
        [hex(ME), hex(ALICE)],
      );
      await schema('picker', 'identity');
      const options = await testid('picker').locator('option').allTextContents();
      expect(options).toEqual(['Select identity…', `Me (${hex(ME).slice(0, 8)}…) (me)`, 'Alice', 'cd'.repeat(6), 'Unknown']);
      await testid('picker').selectOption(hex(ALICE));
      await testid('picker').selectOption('');
      await expect.poll(log).toEqual([`change:${hex(ALICE)}`, 'change:nothing']);
    } finally {
      await page.evaluate(() => (window as any).harness.main.setState((window as any).harness.savedPeople));
    }
  });
});

describe('the type list in the settings', () => {
  it('loads, lists the types in code-unit order, opens one, and goes back type first in a narrow window', async () => {
    let held: Call | undefined;
    fake.method('schema.allCapabilities', (call) => void (held = call));
    await page.evaluate(() => {
      const h = (window as any).harness;
      h.schema.clearCaches();
      h.setDevMode(true);
      h.view.getState().openSettings('schema');
    });
    try {
      await expect.poll(() => testid('schema-types-loading').textContent()).toBe('Loading schemas…');
      held!.ack({ beta: specs.note, Zeta: specs.tag, alpha: specs.tag, discussion: specs.discussion });
      await testid('schema-type-list').waitFor();
      const ids = await page.locator('[data-testid^="schema-type-"]:not([data-testid="schema-type-list"])').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
      expect(ids).toEqual(['schema-type-Zeta', 'schema-type-alpha', 'schema-type-beta', 'schema-type-discussion']);
      await testid('schema-type-discussion').click();
      await expect.poll(() => page.locator('.settings-detail-title').textContent()).toBe('discussion');
      await testid('schema-explore').locator('[data-testid="document-tree-discussion-empty"]').waitFor();

      await page.setViewportSize({ width: 700, height: 800 });
      await testid('master-detail-back').click();
      await expect.poll(() => page.evaluate(() => (window as any).harness.state().settingsSection)).toBe(null);
      await testid('schema-type-list').waitFor();
      await testid('settings-up').click();
      await testid('settings-title').waitFor();
    } finally {
      fake.answer('schema.allCapabilities', specs);
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.evaluate(() => (window as any).harness.view.getState().setView('discussion'));
    }
  });
});

describe('SchemaExplorer', () => {
  const plans = () => node(0x50, { name: 'Plans', _type: 'discussion', uid: bytes(ME), members: [{ userId: bytes(ME), role: 'admin' }], write: LONG_RULES });
  const other = () => node(0x51, { title: 'Other', _type: 'discussion', uid: bytes(ALICE) });

  it('shows no Temporal tab for a type without temporal fields, and the spec tabs only once the spec is there', async () => {
    await schema('explorer', 'note');
    await testid('schema-tab-edit').waitFor();
    expect(await testid('schema-tab-temporal').count()).toBe(0);

    let held: Call | undefined;
    fake.method('schema.allCapabilities', (call) => void (held = call));
    try {
      await page.evaluate(() => (window as any).harness.schema.clearCaches());
      await schema('explorer', 'discussion');
      await expect.poll(() => held !== undefined).toBe(true);
      for (const tab of ['capabilities', 'actions', 'share']) {
        await testid(`schema-tab-${tab}`).click();
        // React shows the tab on its own schedule; the body changes with it.
        await expect.poll(() => testid(`schema-tab-${tab}`).getAttribute('aria-selected')).toBe('true');
        expect(await page.locator('.schema-tab-body').textContent()).toBe('');
      }
      held!.ack(specs);
      await testid('schema-tab-temporal').click();
      await testid('schema-temporal').waitFor();
      await testid('schema-tab-share').click();
      expect(await testid('schema-share').textContent()).toBe('Default Share Policy for DiscussionOnly the membersPrivate Only visible to creator');
      await testid('schema-tab-capabilities').click();
      await expect.poll(() => testid('schema-field-members').textContent()).toBe('members Members array');
      expect(await testid('schema-action-delete').getAttribute('class')).toBe('schema-action-key category-default');
      expect(await testid('schema-action-rename').getAttribute('class')).toBe('schema-action-key category-content');
    } finally {
      fake.answer('schema.allCapabilities', specs);
    }
  });

  it('pages a tree of 60 documents by 25, and shows a page error in place of the list', async () => {
    stored = { note: Array.from({ length: 60 }, (_, i) => node(0x80 + i, { name: `n${i}`, _type: 'note' })) };
    await schema('tree', 'note');
    const nodes = page.locator('[data-testid="document-tree-note"] > .document-tree-node');
    await expect.poll(() => nodes.count()).toBe(25);
    await testid('document-tree-note-more').click();
    await expect.poll(() => nodes.count()).toBe(50);
    await testid('document-tree-note-more').click();
    await expect.poll(() => nodes.count()).toBe(60);
    expect(await testid('document-tree-note-more').count()).toBe(0);
    expect(argsOf('debug.ds.list').slice(-3)).toEqual([
      ['note', { limit: 25, skip: 0 }],
      ['note', { limit: 25, skip: 25 }],
      ['note', { limit: 25, skip: 50 }],
    ]);

    fake.method('debug.ds.list', (call) => call.err(500, 'boom'));
    await schema('tree', 'note');
    await expect.poll(() => testid('document-tree-note-error').textContent()).toBe('Error: boom');
  });

  it('disables the toggle of a childless node and groups children by type, each a tree under the node', async () => {
    stored = {
      discussion: [node(0x50, { name: 'Plans', _type: 'discussion' }, [{ type: 'zine', count: 1 }, { type: 'comment', count: 2 }]), node(0x51, { name: 'Lone' })],
      comment: [node(0x60, { comment: 'hi', parent: bytes(0x50), _type: 'comment' }), node(0x61, { comment: 'elsewhere', parent: bytes(0x99) })],
    };
    await schema('tree', 'discussion');
    await testid(`tree-node-${hex(0x51).slice(0, 8)}`).waitFor();
    expect(await testid(`tree-toggle-${hex(0x51).slice(0, 8)}`).isDisabled()).toBe(true);
    expect(await testid(`tree-inspect-${hex(0x51).slice(0, 8)}`).textContent()).toBe(`Lone ? · ${hex(0x51).slice(0, 12)} `);
    await testid(`tree-toggle-${hex(0x50).slice(0, 8)}`).click();
    const groups = page.locator(`[data-testid^="tree-group-${hex(0x50).slice(0, 8)}-"] > button`);
    expect(await groups.allTextContents()).toEqual(['comment (2)', 'zine (1)']);
    const lists = calls('debug.ds.list').length;
    await groups.first().click();
    const args = await nextCall('debug.ds.list', lists);
    expect(args[0]).toBe('comment');
    expect(hexOf(args[1].parent)).toBe(hex(0x50));
    await testid(`tree-node-${hex(0x60).slice(0, 8)}`).waitFor();
    expect(await testid(`tree-node-${hex(0x61).slice(0, 8)}`).count()).toBe(0);
  });

  it.each([
    ['delete', 'Delete Document', 'Delete "Plans"? You can restore it from Trash.', 'document.delete'],
    ['purge', 'Purge from Local DB', 'Permanently remove "Plans" from the local database? It may reappear if re-synced.', 'document.purge'],
  ])('%s confirms, sends, refreshes and clears the selected document', async (how, title, message, op) => {
    stored = { discussion: [plans(), other()] };
    await schema('explorer', 'discussion');
    await testid('schema-tab-actions').click();
    await testid(`schema-doc-pick-${hex(0x50).slice(0, 8)}`).click();
    await testid('schema-permissions').waitFor();
    const lists = calls('debug.ds.list').length;
    const sent = calls(op).length;
    await testid(`schema-doc-${how}-${hex(0x50).slice(0, 8)}`).click();
    await expect.poll(() => page.evaluate(() => (window as any).harness.view.getState().confirm.current?.title)).toBe(title);
    const question = await page.evaluate(() => {
      const c = (window as any).harness.view.getState().confirm.current;
      return { message: c.message, danger: c.danger };
    });
    expect(question).toEqual({ message, danger: true });
    await page.evaluate(() => (window as any).harness.view.getState().confirm.answer(true));
    const args = await nextCall(op, sent);
    expect(args.map(hexOf)).toEqual(how === 'delete' ? [hex(ME), hex(0x50)] : [hex(0x50)]);
    await nextCall('debug.ds.list', lists);
    await expect.poll(() => testid('schema-permissions').count()).toBe(0);
  });

  it.each([
    ['document.delete', 'delete', 'not yours', 'not yours'],
    ['document.delete', 'delete', '', 'Failed to delete'],
    ['document.purge', 'purge', '', 'Failed to purge'],
  ])('a refused %s (%s, message "%s") shows an error toast and keeps the list', async (op, how, msg, shown) => {
    fake.method(op, (call) => call.err(500, msg));
    stored = { discussion: [plans()] };
    await schema('explorer', 'discussion');
    await testid('schema-tab-actions').click();
    await testid(`schema-doc-${how}-${hex(0x50).slice(0, 8)}`).click();
    await expect.poll(() => page.evaluate(() => (window as any).harness.view.getState().confirm.current !== null)).toBe(true);
    await page.evaluate(() => (window as any).harness.view.getState().confirm.answer(true));
    await expect.poll(() => page.evaluate(() => (window as any).harness.view.getState().toast.items.map((t: any) => [t.type, t.message]))).toEqual([['error', shown]]);
    expect(await testid(`schema-doc-${hex(0x50).slice(0, 8)}`).count()).toBe(1);
  });

  it('lists the allowed and denied actions and the document\'s write rules', async () => {
    stored = { discussion: [plans(), other()] };
    await schema('explorer', 'discussion');
    await page.evaluate((rules) => ((window as any).harness.lastRules = rules), LONG_RULES);
    await testid('schema-tab-actions').click();
    await testid(`schema-doc-pick-${hex(0x50).slice(0, 8)}`).click();
    await testid('schema-allowed').waitFor();
    // What the page's own rule check gives for the document, as the lines should read.
    const offers: { key: string; allowed: boolean; label: string }[] = await page.evaluate(
      ([spec, uid]) => {
        const h = (window as any).harness;
        const id = h.identifier(uid);
        const doc = { name: 'Plans', _type: 'discussion', uid: id, members: [{ userId: id, role: 'admin' }], write: h.lastRules };
        return h.actionsFor(doc, spec, uid);
      },
      [specs.discussion, hex(ME)] as const,
    );
    const line = (mark: string) => (o: { key: string; label: string }) => `${mark} ${o.label} ${o.key}`;
    const allowed = offers.filter((o) => o.allowed);
    const denied = offers.filter((o) => !o.allowed);
    expect(allowed.length).toBeGreaterThan(0);
    expect(await testid('schema-allowed').textContent()).toBe(`Allowed (${allowed.length})${allowed.map(line('✓')).join('')}`);
    if (denied.length) expect(await testid('schema-denied').textContent()).toBe(`Denied (${denied.length})${denied.map(line('✗')).join('')}`);
    else expect(await testid('schema-denied').count()).toBe(0);
    expect(await testid('schema-doc-write').textContent()).toBe(JSON.stringify(LONG_RULES, null, 2));

    await testid(`schema-doc-pick-${hex(0x51).slice(0, 8)}`).click();
    await expect.poll(() => testid('schema-doc-write').textContent()).toBe('No write rules on document');
    expect(await testid('schema-denied').textContent()).toMatch(/^Denied \(\d+\)(✗ .+)+$/);
  });

  it('asks the temporal tables one after the other and shows their rows', async () => {
    stored = { discussion: [plans()] };
    const held: Call[] = [];
    fake.method('schema.temporal', (call) => void held.push(call));
    await schema('explorer', 'discussion');
    await testid('schema-tab-temporal').click();
    await testid(`schema-doc-pick-${hex(0x50).slice(0, 8)}`).click();
    await expect.poll(() => held.length).toBe(1);
    expect(await page.getByText('Loading temporal data...').count()).toBe(1);
    const added = Date.UTC(2024, 2, 5, 9, 7);
    held[0].ack([
      { userId: bytes(0x33), role: 'admin', addedAt: added, docHash: bytes(0x50), id: 1 },
      { userId: bytes(ALICE), role: 'member', addedAt: added, addedBy: bytes(ME), removedAt: Date.UTC(2024, 2, 6, 13, 30), removedBy: bytes(ALICE) },
    ]);
    await expect.poll(() => held.length).toBe(2);
    expect(held.map((c) => [(c.args as any[])[0], hexOf((c.args as any[])[1])])).toEqual([
      ['discussion_members', hex(0x50)],
      ['discussion_files', hex(0x50)],
    ]);
    held[1].err(500, 'no such table');
    const first = testid('temporal-row-discussion_members-0');
    await first.waitFor();
    expect(await first.textContent()).toBe(`${hex(0x33).slice(0, 8)} activerole: adminAdded Mar 5, 2024, 09:07 AM`);
    expect(await testid('temporal-row-discussion_members-1').textContent()).toBe(
      'Alice removedrole: memberAdded Mar 5, 2024, 09:07 AM by MeRemoved Mar 6, 2024, 01:30 PM by Alice',
    );
    expect(await testid('temporal-discussion_files').textContent()).toBe('Files (discussion_files)No temporal records');
  });
});
