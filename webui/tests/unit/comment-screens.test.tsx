// The comment and discussion forms, the contact picker, the comment thread
// and the person's card, mounted against the fake backend: what each sends,
// and what it shows when the backend refuses.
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

// jsdom's blobs cannot give their bytes as a buffer; the page reads files that way.
if (!Blob.prototype.arrayBuffer) {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}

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
    const edited = { hash: id(0x60), comment: 'old', files: [], share: { users: { [ALICE.toString()]: SRL, [BOB.toString()]: SRL } } };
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
      { comment: 'new', files: [], share: { identities: { [ME.toString()]: SRL }, users: { [ALICE.toString()]: SRL, [BOB.toString()]: SRL } } },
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
