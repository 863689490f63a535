// The comment and discussion forms, the contact picker, the comment thread
// and the person's card, mounted against the fake backend: what each sends,
// and what it shows when the backend refuses.
import { renderToStaticMarkup } from 'react-dom/server';
import { MdLock, MdLockOpen } from 'react-icons/md';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createHash } from 'node:crypto';
import { Mounted } from '../support/mounted';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import type { IdentityRecord } from '../../src/features/identities/api';
import { Composer, LONG_TEXT, pastedImages } from '../../src/components/composer';
import { ContactPicker } from '../../src/components/contact-picker';
import { DiscussionComposer } from '../../src/components/discussion-composer';
import { Comments } from '../../src/components/comments';
import { UserCard } from '../../src/components/user-card';

import '../support/jsdom-blob';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const hex = (v: unknown) => (v instanceof Uint8Array || v instanceof Identifier ? toHex(v) : v);
const SRL = { license: 'SRL' };

const ME = id(0x11);
const SECOND = id(0x12);
const ALICE = id(0xa1);
const NATALIE = id(0xa2);
const BOB = id(0xb0);
const NAMELESS = id(0xc0);
const STRANGER = new Identifier(Uint8Array.from({ length: 32 }, (_, i) => i));

const me: IdentityRecord = { uid: ME, name: 'Me', privkey: {} };
const contactsOf = (list: IdentityRecord[]) => ({
  contacts: list,
  contactMap: Object.fromEntries(list.map((c) => [toHex(c.uid), c])),
});
const people: IdentityRecord[] = [
  me,
  { uid: ALICE, name: 'Alice' },
  { uid: NATALIE, name: 'Natalie' },
  { uid: BOB, name: 'Bob' },
  { uid: NAMELESS },
];

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

let page: Mounted;
beforeEach(async () => {
  clearTypeCaches();
  page = await new Mounted().start();
  useMainStore.setState({ identity: me, ...contactsOf(people), onlineStatus: {} });
});
afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null, ...contactsOf([]) });
  useViewStore.getState().modal.closeAll();
  useViewStore.getState().aside.closeAll();
  for (const t of useViewStore.getState().toast.items) useViewStore.getState().toast.dismiss(t.id);
});

const toasts = () => useViewStore.getState().toast.items.map((t) => `${t.type}: ${t.message}`);

describe('contact picker', () => {
  const rows = () => page.all('[data-testid^="contact-picker-row-"]').map((r) => r.textContent);
  it('filters by name without case, never lists the own identity, and keeps to `only`', async () => {
    const toggled: string[] = [];
    await page.render(<ContactPicker selected={new Set()} onToggle={(u) => toggled.push(u)} />);
    expect(rows()).toEqual(['Alice', 'Natalie', 'Bob', '']);
    await page.type(page.byTestId('contact-picker-search'), 'ALI');
    expect(rows()).toEqual(['Alice', 'Natalie']);
    await page.type(page.byTestId('contact-picker-search'), 'zz');
    expect(page.byTestId('contact-picker-list')?.textContent).toBe('No matching contacts');
    await page.type(page.byTestId('contact-picker-search'), '');
    await page.click(page.byTestId(`contact-picker-row-${BOB.short()}`));
    expect(toggled).toEqual([BOB.toString()]);

    await page.render(<ContactPicker selected={new Set()} onToggle={() => {}} only={[ME, BOB]} />);
    expect(rows()).toEqual(['Bob']);
    await page.render(<ContactPicker selected={new Set()} onToggle={() => {}} exclude={[ALICE, NATALIE, BOB, NAMELESS]} />);
    expect(page.byTestId('contact-picker-list')?.textContent).toBe('No contacts to add');
  });
});

describe('comment composer', () => {
  const body = () => page.byTestId<HTMLTextAreaElement>('composer-body');
  const posted = () => page.calls('document.add').map((f) => plain(f.args));
  const submit = () => page.click(page.byTestId('composer-submit-button'));
  beforeEach(() => {
    page.fake.answer('schema.writeRules', { '*': 'uid', $delete: 'uid', write: 'uid', $child: { comment: { $create: 'any', '*': 'any' } } });
    page.fake.answer('schema.capabilities', {});
    page.fake.method('document.add', (call) => call.ack(id(0xee).bytes));
  });

  it('posts a reply under its parent whatever the control says, with safe reply rules', async () => {
    const parent = id(0x50);
    await page.render(<Composer replyTo={parent} />);
    await page.until(() => page.calls('schema.writeRules').length > 0);
    await page.settle();
    await page.type(body(), 'hello');
    await submit();
    await page.until(() => posted().length === 1);
    const [uid, type, content] = posted()[0] as [string, string, Record<string, unknown>];
    expect([uid, type]).toEqual([ME.toString(), 'comment']);
    expect(content).toEqual({
      uid: ME.toString(),
      comment: 'hello',
      files: [],
      replyTo: parent.toString(),
      parent: parent.toString(),
      share: { ref: 'parent' },
      write: { '*': 'uid', $delete: 'uid', write: 'uid', $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } },
    });
  });

  it('closes replies when asked, and posts as the chosen identity', async () => {
    useMainStore.setState(contactsOf([me, { uid: SECOND, name: 'Work', privkey: {} }, { uid: ALICE, name: 'Alice' }]));
    await page.render(<Composer replyTo={id(0x50)} />);
    await page.until(() => page.byTestId<HTMLSelectElement>('identity-select')?.value === ME.toString());
    await act(async () => {
      const select = page.byTestId<HTMLSelectElement>('identity-select')!;
      select.value = SECOND.toString();
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.click(page.byTestId('share-change'));
    await page.click(page.q('[data-testid="share-private"] input'));
    expect(page.byTestId<HTMLSelectElement>('identity-select')?.value).toBe(SECOND.toString());
    expect(page.byTestId('share-summary')?.textContent).toBe('Private - only visible to you');
    await page.click(page.byTestId('composer-allow-replies'));
    await submit();
    await page.until(() => posted().length === 1);
    const [uid, , content] = posted()[0] as [string, string, Record<string, unknown>];
    expect(uid).toBe(SECOND.toString());
    expect(content.uid).toBe(SECOND.toString());
    expect(content.write).toEqual({ '*': 'uid', $delete: 'uid', write: 'uid' });
  });

  it('edits a shared top-level comment keeping its grants and the poster\'s', async () => {
    page.fake.method('document.save', (call) => call.ack(null));
    const edited = { hash: id(0x60), comment: 'old', files: [{ hash: id(0x70), name: 'notes.txt', type: 'text/plain' }], share: { users: { [ALICE.toString()]: SRL, [BOB.toString()]: SRL } } };
    useViewStore.getState().modal.open(<span />);
    await page.render(<Composer edit={edited} />);
    expect(page.byTestId('share-summary')?.textContent).toBe('Shared with 2 people');
    expect(page.byTestId('composer-allow-replies')).toBeNull();
    await page.type(body(), 'new');
    await submit();
    await page.until(() => page.calls('document.save').length === 1);
    expect(plain(page.calls('document.save')[0].args)).toEqual([
      ME.toString(),
      edited.hash.toString(),
      { comment: 'new', files: [{ hash: id(0x70).toString(), name: 'notes.txt', type: 'text/plain' }], share: { identities: { [ME.toString()]: SRL }, users: { [ALICE.toString()]: SRL, [BOB.toString()]: SRL } } },
    ]);
    await page.until(() => useViewStore.getState().modal.stack.length === 0);
  });

  it('shows why an update or a post failed and keeps every input', async () => {
    const cases: [string, (m: typeof page.fake) => void, string][] = [
      ['an update error with a text', (f) => f.method('document.save', (c) => c.err(400, 'too long')), 'too long'],
      ['an update error without one', (f) => f.method('document.save', (c) => c.err(500, '')), '{"code":500,"msg":""}'],
      ['a post error without a text', (f) => f.method('document.add', (c) => c.err(500, '')), 'Failed to post comment'],
    ];
    for (const [what, script, shown] of cases) {
      script(page.fake);
      useViewStore.getState().modal.open(<span />);
      const editing = what.startsWith('an update');
      await page.render(editing ? <Composer key={what} edit={{ hash: id(0x61), comment: '', share: { public: SRL } }} /> : <Composer key={what} replyTo={id(0x62)} />);
      await page.type(body(), `kept ${what}`);
      await submit();
      await page.until(() => page.q('.composer-error') !== null);
      expect(page.q('.composer-error')?.textContent, what).toBe(shown);
      expect(body()?.value).toBe(`kept ${what}`);
      expect(useViewStore.getState().modal.stack.length).toBe(1);
      useViewStore.getState().modal.closeAll();
    }
  });

  it('turns long pasted or dropped text into a file and inserts pasted images at the caret', async () => {
    await page.render(<Composer replyTo={id(0x50)} />);
    const paste = async (text: string, files: File[] = []) => {
      const event = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      event.clipboardData = {
        getData: (type: string) => (type === 'text/plain' ? text : ''),
        items: files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f })),
      };
      await act(async () => void body()!.dispatchEvent(event));
      return event.defaultPrevented;
    };
    const ingested = () => page.fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').map((i) => i.headers['x-file-name']);

    expect(await paste('x'.repeat(LONG_TEXT))).toBe(false);
    expect(await paste('y'.repeat(LONG_TEXT + 1))).toBe(true);
    await page.until(() => page.all('.composer-file').length === 1);
    expect(page.q('.composer-file')?.textContent).toContain('pasted-text.txt');

    const drop = new Event('drop', { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
    drop.dataTransfer = { getData: () => 'z'.repeat(LONG_TEXT + 1), files: [] };
    await act(async () => void page.byTestId('composer')!.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    await page.until(() => page.all('.composer-file').length === 2);

    const png = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'shot.png', { type: 'image/png' });
    await paste('', [png]);
    await page.until(() => page.all('[data-testid="composer-image-insert"]').length === 1);
    expect(ingested()).toEqual(['pasted-text.txt', 'dropped-text.txt', 'shot.png']);
    expect(page.q('.composer-files')?.firstElementChild?.textContent).toBe('Attached files (3)');

    await page.type(body(), 'ab');
    body()!.setSelectionRange(1, 1);
    await page.click(page.byTestId('composer-image-insert'));
    const imageHex = createHash('sha256').update(new Uint8Array([0x89, 0x50, 0x4e, 0x47])).digest('hex');
    expect(body()?.value).toBe(`a![Image caption](/image/${imageHex})b`);
  });

  it('finds pasted images in the event, else on the system clipboard', async () => {
    const png = new File(['p'], 'a.png', { type: 'image/png' });
    const own = await pastedImages({ clipboardData: { items: [{ type: 'text/plain', getAsFile: () => null }, { type: 'image/png', getAsFile: () => png }] } as unknown as DataTransfer });
    expect(own).toEqual([png]);
    const clipboard = {
      read: async () => [
        { types: ['text/plain'], getType: async () => new Blob(['t']) },
        { types: ['text/html', 'image/svg+xml'], getType: async () => new Blob(['<svg/>']) },
      ],
    } as unknown as Clipboard;
    const read = await pastedImages({ clipboardData: null }, clipboard);
    expect(read.map((f) => [f.name, f.type])).toEqual([['pasted.svg', 'image/svg+xml']]);
    const failing = { read: async () => Promise.reject(new Error('denied')) } as unknown as Clipboard;
    expect(await pastedImages({ clipboardData: null }, failing)).toEqual([]);
  });
});

describe('share control', () => {
  it('switches between public, chosen people and private, keeping the posting identity', async () => {
    const { ShareControl } = await import('../../src/components/share-control');
    const seen: unknown[] = [];
    let value: Parameters<typeof ShareControl>[0]['value'] = { public: false, users: [], ownerIdentity: SECOND.toString() };
    const draw = () => page.render(<ShareControl value={value} onChange={(v) => { seen.push(v); value = v; void draw(); }} />);
    await draw();
    await page.click(page.byTestId('share-change'));
    await page.click(page.q('[data-testid="share-public"] input'));
    await page.click(page.all('[data-testid="share-user-toggle"]')[0]);
    expect(page.byTestId('share-summary')?.textContent).toBe('Shared with Alice');
    await page.click(page.q('[data-testid="share-public"] input'));
    await page.click(page.q('[data-testid="share-private"] input'));
    const owner = SECOND.toString();
    expect(seen).toEqual([
      { public: true, users: [], ownerIdentity: owner },
      { public: false, users: [ALICE.toString()], ownerIdentity: owner },
      { public: true, users: [], ownerIdentity: owner },
      { public: false, users: [], ownerIdentity: owner },
    ]);
    // Own identities are not people to share with.
    expect(page.all('[data-testid="share-user-toggle"]').map((b) => b.textContent?.trim())).toEqual(['Alice', 'Natalie', 'Bob', '']);
    await page.click(page.byTestId('share-done'));
    expect(page.byTestId('share-public')).toBeNull();
  });
});

describe('discussion composer', () => {
  const name = () => page.byTestId<HTMLInputElement>('discussion-name-input');
  const description = () => page.byTestId<HTMLTextAreaElement>('discussion-description-input');
  const submitButton = () => page.byTestId<HTMLButtonElement>('discussion-submit-button');
  const NEW = id(0xd1);
  const PROFILE = id(0xd2);
  const rules = {
    '*': ['^uid', { role: 'admin' }],
    uid: 'uid',
    $delete: ['^uid', { role: 'admin' }],
    members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: { role: 'admin' } },
    settings: { role: 'admin' },
    $child: { comment: { $create: [{ role: 'admin' }, { role: 'member' }], '*': 'uid', $delete: ['uid', '^uid', { role: 'admin' }] } },
  };
  const settings = { allowAttachments: true, allowImages: true, allowVideos: true, maxMessageLength: 8192 };

  it('creates the discussion as fixed, and invites in the order picked', async () => {
    page.fake.method('profile.get', (c) => c.ack({ hash: PROFILE.bytes, name: 'Me' }));
    page.fake.method('document.add', (call) => {
      const [, type, content] = call.args as [unknown, string, { invitee?: Uint8Array }];
      if (type === 'invite' && content.invitee?.[0] === NATALIE.bytes[0]) call.err(403, 'refused');
      else call.ack(type === 'discussion' ? NEW.bytes : id(0xe0).bytes);
    });
    useViewStore.getState().modal.open(<span />);
    await page.render(<DiscussionComposer />);
    await page.type(name(), '   ');
    expect(submitButton()?.disabled).toBe(true);
    await page.type(name(), '  Plans  ');
    await page.type(description(), '   ');
    for (const who of [ALICE, NATALIE, BOB]) await page.click(page.byTestId(`contact-picker-row-${who.short()}`));
    expect(page.q('.discussion-invite')?.firstElementChild?.textContent).toBe('Invite members (3 selected)');
    await page.click(submitButton());
    await page.until(() => useViewStore.getState().modal.stack.length === 0);
    const adds = page.calls('document.add').map((f) => plain(f.args) as [string, string, Record<string, unknown>]);
    expect(adds[0]).toEqual([
      ME.toString(),
      'discussion',
      { name: 'Plans', members: [{ userId: ME.toString(), role: 'admin', profileHash: PROFILE.toString() }], settings, share: { self: true }, write: rules },
    ]);
    expect(adds.slice(1).map(([, type, c]) => [type, c.invitee, c.context, c.contextName])).toEqual(
      [ALICE, NATALIE, BOB].map((who) => ['invite', who.toString(), NEW.toString(), 'Plans']),
    );
    expect(toasts()).toEqual(['error: Discussion created, but inviting failed for: Natalie']);
  });

  it('creates without a profile hash when the profile cannot be had, and counts the invitations', async () => {
    page.fake.method('profile.get', (c) => c.err(500, 'no profile'));
    page.fake.method('document.add', (call) => call.ack((call.args as [unknown, string])[1] === 'discussion' ? NEW.bytes : id(0xe0).bytes));
    await page.render(<DiscussionComposer />);
    await page.type(name(), 'Plans');
    for (const who of [ALICE, NATALIE, BOB]) await page.click(page.byTestId(`contact-picker-row-${who.short()}`));
    await page.click(submitButton());
    await page.until(() => toasts().length === 1);
    const [, , content] = plain(page.calls('document.add')[0].args) as [string, string, { members: unknown }];
    expect(content.members).toEqual([{ userId: ME.toString(), role: 'admin' }]);
    expect(toasts()).toEqual(['success: Invited 3 members']);
  });

  it('edits only the name and a description that is not empty, and keeps the form when refused', async () => {
    const HASH = id(0xd5);
    let refuse = false;
    page.fake.method('document.edit', (c) => (refuse ? c.err(403, 'not an admin') : c.ack(HASH.bytes)));
    const saved: string[] = [];
    useViewStore.getState().modal.open(<span />);
    await page.render(<DiscussionComposer discussion={{ hash: HASH, name: 'Old', description: 'Was here' }} onSaved={() => saved.push('saved')} />);
    expect([name()?.value, description()?.value]).toEqual(['Old', 'Was here']);
    expect(page.byTestId('contact-picker')).toBeNull();
    await page.type(description(), '  ');
    await page.type(name(), ' New ');
    await page.click(submitButton());
    await page.until(() => saved.length === 1);
    expect(plain(page.calls('document.edit')[0].args)).toEqual([ME.toString(), { hash: HASH.toString() }, { $set: { name: 'New' } }]);

    refuse = true;
    useViewStore.getState().modal.open(<span />);
    await page.render(<DiscussionComposer key="again" discussion={{ hash: HASH, name: 'Old' }} />);
    await page.type(description(), 'More');
    await page.click(submitButton());
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual(["error: Couldn't update the discussion: not an admin"]);
    expect([name()?.value, description()?.value, useViewStore.getState().modal.stack.length]).toEqual(['Old', 'More', 1]);
    expect(plain(page.calls('document.edit')[1].args)).toEqual([ME.toString(), { hash: HASH.toString() }, { $set: { name: 'Old', description: 'More' } }]);
  });
});

describe('comment thread', () => {
  const closed = { '*': 'uid', $delete: 'uid', write: 'uid' };
  const open = { ...closed, $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } };
  const row = (fill: number, uid: Identifier, write: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
    hash: id(fill),
    uid,
    comment: `comment ${fill}`,
    share: { public: SRL },
    write,
    ...extra,
  });
  const actions = (hash: Identifier) =>
    Array.from(page.q(`[data-hash="${hash.toString()}"] .comment-actions`)?.children ?? []).map((b) => b.getAttribute('data-action'));

  it('opens replies for the author once the refetch brings the edit, and offers reply to nobody before', async () => {
    const mine = row(0x31, ME, closed);
    let served = [mine, row(0x32, ALICE, closed)];
    page.fake.method('comment.tree', (c) => c.ack(served.map((r) => ({ ...r, hash: r.hash.bytes, uid: r.uid.bytes }))));
    page.fake.method('document.edit', (c) => c.ack(null));
    await page.render(<Comments />);
    await page.until(() => page.all('[data-testid="comment"]').length === 2);
    expect(plain(page.calls('comment.tree')[0].args)).toEqual([null, { depth: 5, limit: 100, skip: 0 }]);
    expect(actions(mine.hash)).toEqual(['comment.edit', 'comment.toggleReplies', 'comment.delete']);
    expect(actions(id(0x32))).toEqual(['comment.delete']);
    const toggleIcon = () => page.q('[data-action="comment.toggleReplies"] svg')?.outerHTML;
    expect(page.q('[data-action="comment.toggleReplies"]')?.textContent).toBe('replies');
    expect(toggleIcon()).toBe(renderToStaticMarkup(<MdLock aria-hidden="true" />));

    await page.click(page.q('[data-action="comment.toggleReplies"]'));
    await page.until(() => page.calls('document.edit').length === 1);
    expect(plain(page.calls('document.edit')[0].args)).toEqual([ME.toString(), { hash: mine.hash.toString() }, { $set: { write: open } }]);
    // Nothing changes here until the backend says the document changed.
    expect(actions(mine.hash)).not.toContain('comment.reply');
    served = [{ ...mine, write: open }, served[1]];
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => actions(mine.hash).includes('comment.reply'));
    expect(page.q('[data-action="comment.toggleReplies"]')?.textContent).toBe('replies');
    expect(toggleIcon()).toBe(renderToStaticMarkup(<MdLockOpen aria-hidden="true" />));
    await page.click(page.q('[data-action="comment.reply"]'));
    expect(useViewStore.getState().modal.stack.length).toBe(1);
  });

  it('deletes at once and reports the refusal', async () => {
    page.fake.method('document.delete', (c) => c.err(403, 'not yours'));
    const theirs = row(0x33, ALICE, closed);
    await page.render(<Comments comments={[theirs]} />);
    await page.click(page.q('[data-action="comment.delete"]'));
    await page.until(() => toasts().length === 1);
    expect(plain(page.calls('document.delete')[0].args)).toEqual([ME.toString(), theirs.hash.toString()]);
    expect(toasts()).toEqual(["error: Couldn't delete the comment: not yours"]);
  });

  it('names a stranger Unknown with their picture, which a later answer without one keeps', async () => {
    const PICTURE = id(0x99);
    let withImage = true;
    page.fake.method('profile.get', (c) => c.ack(withImage ? { name: 'Sly', image: { hash: PICTURE.bytes } } : { name: 'Sly' }));
    await page.render(<Comments comments={[row(0x34, STRANGER, closed)]} />);
    await page.until(() => page.q('[data-testid="user-identity-open"] img')?.getAttribute('src')?.includes(PICTURE.toString()) === true);
    expect(page.q('.user-identity-name')?.textContent).toBe('Unknown');
    withImage = false;
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.calls('profile.get').length === 2);
    expect(page.q('[data-testid="user-identity-open"] img')?.getAttribute('src')).toContain(PICTURE.toString());
  });

  it("asks each author's profile once for a long list, and once each again after a change", async () => {
    const authors = [ALICE, BOB, STRANGER];
    const rows = Array.from({ length: 12 }, (_, i) => row(0x50 + i, authors[i % authors.length], closed));
    const held: { args: unknown[]; ack(data: unknown): void }[] = [];
    page.fake.method('profile.get', (c) => void held.push(c));
    const asked = () => page.calls('profile.get').map((c) => hex(c.args[0]) as string);
    await page.render(<Comments comments={rows} />);
    await page.until(() => asked().length === authors.length);
    // Every row has asked by now; the answers come after, shared.
    for (const c of held.splice(0)) c.ack({ image: { hash: id(0x90).bytes } });
    await page.until(() => page.all('[data-testid="user-identity-open"] img').every((img) => img.getAttribute('src')?.includes(id(0x90).toString())));
    expect(asked().sort()).toEqual(authors.map((a) => a.toString()).sort());

    await act(async () => useMainStore.getState().document.change());
    await page.until(() => asked().length === 2 * authors.length);
    for (const c of held.splice(0)) c.ack(null);
    await page.settle();
    expect(asked().slice(authors.length).sort()).toEqual(authors.map((a) => a.toString()).sort());
  });

  it('fetches only a list given by its parent, again on every change', async () => {
    const PARENT = id(0x40);
    page.fake.method('comment.tree', (c) => c.ack([]));
    await page.render(<Comments comments={[row(0x35, ALICE, closed)]} />);
    await act(async () => useMainStore.getState().document.change());
    await page.settle();
    expect(page.calls('comment.tree').length).toBe(0);
    await page.render(<Comments parent={PARENT} />);
    await page.until(() => page.calls('comment.tree').length === 1);
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.calls('comment.tree').length === 2);
    expect(plain(page.calls('comment.tree')[1].args)).toEqual([PARENT.toString(), { depth: 5, limit: 100, skip: 0 }]);
  });
});

describe('user card', () => {
  it('shows a stranger, the user, and a contact whose profile cannot be had', async () => {
    page.fake.method('profile.get', (c) => ((c.args as [Uint8Array])[0][0] === ALICE.bytes[0] ? c.err(500, 'gone') : c.ack({ name: 'Profile name', status: 'busy' })));
    await page.render(<UserCard uid={STRANGER} />);
    const hex = STRANGER.toString();
    expect(page.byTestId('user-card')?.textContent).toBe(`Unknown user${hex.slice(0, 8)}...${hex.slice(-8)}This user is not in your contacts.`);
    await page.render(<UserCard user={me} />);
    await page.until(() => page.q('.user-card-status') !== null);
    expect([page.q('.user-card-name')?.textContent, page.q('.user-card-you')?.textContent]).toEqual(['Me', 'You']);
    await page.render(<UserCard key="alice" user={{ uid: ALICE, name: 'Alice' }} />);
    await page.until(() => page.calls('profile.get').some((f) => (f.args[0] as Uint8Array)[0] === ALICE.bytes[0]));
    expect([page.q('.user-card-name')?.textContent, page.q('.user-card-you')]).toEqual(['Alice', null]);
  });
});
