// The discussion detail mounted against the fake backend: where the divider
// stands and what is marked read, what a send or an edit writes, which menu
// items the rules offer, and what the user sees when the backend refuses.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { Mounted } from '../support/mounted';
import { FakeDiscussion } from '../support/fake-messages';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import { setDevMode } from '../../src/switches';
import { setLanguage } from '../../src/i18n';
import type { CommentRow } from '../../src/features/comments/api';
import type { DiscussionRecord } from '../../src/features/discussions/api';
import { DiscussionDetail } from '../../src/components/discussion-detail';
import { discussionRules } from '../../src/components/discussion-composer';
import { canLeave, discussionRights, offersLeaveItem } from '../../src/discussion-rights';
import type { TypeSpec } from '../../src/schema/write-rules';

import '../support/jsdom-blob';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const ME = id(0x11);
const OTHER = id(0x22);
const WORKSPACE = id(0x77);
const DISCUSSION = id(0x40);

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

// The discussion type's actions as the backend declares them.
const SPEC: TypeSpec = {
  actions: ['*', 'members', 'members.add', 'members.remove', 'settings', '$delete', '$child.comment.$create'].map((key) => ({ key })),
};
const COMMENT_DEFAULTS = { '*': 'uid', $delete: ['uid', '^uid'], write: 'uid' };

const member = (uid: Identifier, role: string) => ({ userId: uid, role });
function discussionOf(write: Record<string, unknown>, members = [member(ME, 'member'), member(OTHER, 'admin')], extra: Record<string, unknown> = {}): DiscussionRecord {
  return { hash: DISCUSSION, name: 'Trip', uid: OTHER, members, share: { users: { [ME.toString()]: {} } }, write, ...extra };
}
/** The rules new discussions get, with members allowed to take entries out of the list. */
const membersLeave = () => ({ ...discussionRules(), members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: [{ role: 'admin' }, { role: 'member' }] } });

let page: Mounted;
let rows: CommentRow[];
let cursor: unknown;

beforeEach(async () => {
  clearTypeCaches();
  page = await new Mounted().start();
  useMainStore.setState({ identity: { uid: ME, name: 'Me' }, contacts: [], contactMap: {} });
  rows = new FakeDiscussion(1, 5).rows;
  cursor = null;
  page.fake
    .method('schema.capabilities', (call) => call.ack((call.args as unknown[])[0] === 'discussion' ? SPEC : {}))
    .answer('schema.writeRules', COMMENT_DEFAULTS)
    .method('discussion.get', (call) => call.ack(null))
    .method('readCursor.get', (call) => call.ack(cursor))
    .answer('readCursor.mark', null)
    .answer('profile.get', null)
    .method('comment.tree', (call) => {
      const fake = new FakeDiscussion(1);
      fake.rows.push(...rows);
      call.ack(fake.slice((call.args as [unknown, Record<string, never>])[1]));
    });
});
afterEach(async () => {
  await page.stop();
  setDevMode(false);
  useMainStore.setState({ identity: null });
  const view = useViewStore.getState();
  view.modal.closeAll();
  view.aside.closeAll();
  view.confirm.answer(false);
  for (const t of view.toast.items) view.toast.dismiss(t.id);
});

const toasts = () => useViewStore.getState().toast.items.map((t) => t.message);
const shown = () => page.all('[data-msg]').map((m) => m.getAttribute('data-msg'));
const input = () => page.byTestId<HTMLTextAreaElement>('discussion-message-input');
const sendButton = () => page.byTestId<HTMLButtonElement>('discussion-send-button');
const menuItems = () => page.all('[data-testid="discussion-menu-items"] [role="menuitem"]').map((b) => b.getAttribute('data-action'));

async function open(discussion: DiscussionRecord): Promise<void> {
  await page.render(<DiscussionDetail discussion={discussion} />);
  await page.until(() => page.q('.discussion-messages-note[data-testid]') !== null || shown().length > 0);
  await page.until(() => page.calls('schema.writeRules').length > 0);
}

async function press(el: Element | null, init: KeyboardEventInit): Promise<boolean> {
  let passed = true;
  await act(async () => {
    passed = el!.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  });
  return passed;
}

async function pasteImage(name: string): Promise<void> {
  const png = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, name.length])], name, { type: 'image/png' });
  const event = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  event.clipboardData = { items: [{ type: 'image/png', getAsFile: () => png }], getData: () => '' };
  await act(async () => {
    input()!.dispatchEvent(event);
  });
}

describe('reading', () => {
  it('without a cursor shows no divider and marks the newest time once', async () => {
    await open(discussionOf(discussionRules()));
    expect(shown()).toHaveLength(5);
    expect(page.q('[data-unread]')).toBeNull();
    await page.until(() => page.calls('readCursor.mark').length > 0);
    // Another change that brings nothing new sends nothing more.
    await act(async () => useMainStore.getState().document.change());
    await page.until(() => page.calls('comment.tree').length >= 2);
    expect(page.calls('readCursor.mark').map((c) => plain(c.args))).toEqual([[ME.toString(), DISCUSSION.toString(), 5000]]);
  });

  it('puts the divider above the first message after the read position', async () => {
    rows = [900, 1000, 1100].map((createdAt, i) => ({ hash: id(0x90 + i), uid: OTHER, comment: `at ${createdAt}`, createdAt }));
    cursor = { lastReadTime: 1000, hash: id(0x55) };
    await open(discussionOf(discussionRules()));
    const divider = page.q('[data-unread]');
    expect(divider?.textContent).toContain('new messages');
    expect(divider?.nextElementSibling?.getAttribute('data-msg')).toBe(toHex(id(0x92)));
    expect(page.byTestId('discussion-cursor-inspect')).toBeNull();
    setDevMode(true);
    await page.settle();
    expect(page.byTestId('discussion-cursor-inspect')).not.toBeNull();
  });

  const inspectCases: [string, string, string, string][] = [
    ['en', 'Inspect', 'Inspect read cursor', 'Inspect'],
    ['fi', 'Tarkastele', 'Tarkastele lukukohtaa', 'Tarkastele'],
  ];
  it.each(inspectCases)('in developer mode offers Inspect on each message, the divider and the menu, in %s', async (lang, message, cursorTitle, menu) => {
    rows = [900, 1000, 1100].map((createdAt, i) => ({ hash: id(0x90 + i), uid: OTHER, comment: `at ${createdAt}`, createdAt }));
    cursor = { lastReadTime: 1000, hash: id(0x55) };
    setLanguage(lang);
    setDevMode(true);
    try {
      await open(discussionOf(discussionRules()));
      expect(page.all('[data-testid="message-inspect"]').map((b) => b.textContent)).toEqual([message, message, message]);
      const cursorButton = page.byTestId('discussion-cursor-inspect');
      expect([cursorButton?.getAttribute('title'), cursorButton?.getAttribute('aria-label')]).toEqual([cursorTitle, cursorTitle]);
      await page.click(page.byTestId('discussion-menu'));
      expect(page.q('[data-action="app.inspect"][role="menuitem"]')?.textContent).toBe(menu);
    } finally {
      setLanguage('en');
    }
  });

  it('shows the header with the member count and sharing, and an empty discussion says so', async () => {
    rows = [];
    await open(discussionOf(discussionRules()));
    expect(page.byTestId('discussion-detail-name')?.textContent).toBe('Trip');
    expect(page.byTestId('discussion-detail-sub')?.textContent).toBe('2 members · Shared with 1 person');
    expect(page.byTestId('discussion-empty')?.textContent).toBe('No messages yet. Start the conversation!');
    expect(page.calls('readCursor.mark')).toHaveLength(0);
  });

  it('takes a fresh record of the same discussion in place, and starts over for another', async () => {
    const B = id(0x41);
    const rowsOf = (d: Identifier, n: number) =>
      Array.from({ length: n }, (_, i) => ({ hash: id(0x80 + n + i), uid: OTHER, comment: `${d.short()} ${i}`, createdAt: (i + 1) * 100, parent: d, replyTo: d }));
    page.fake.method('comment.tree', (call) => {
      const [d, options] = call.args as [Identifier, { sortOrder?: string }];
      const list = toHex(d) === B.toString() ? rowsOf(B, 3) : rowsOf(DISCUSSION, 2);
      call.ack(options.sortOrder === 'desc' ? list.reverse() : list);
    });
    await open(discussionOf(discussionRules()));
    await page.until(() => page.calls('readCursor.mark').length === 1);
    await page.render(<DiscussionDetail discussion={{ ...discussionOf(discussionRules()), name: 'Trip 2' }} />);
    expect(page.byTestId('discussion-detail-name')?.textContent).toBe('Trip 2');
    expect([page.calls('readCursor.get').length, shown().length]).toEqual([1, 2]);

    await page.render(<DiscussionDetail discussion={{ ...discussionOf(discussionRules()), hash: B, name: 'Other' }} />);
    await page.until(() => shown().length === 3);
    await page.until(() => page.calls('readCursor.mark').length === 2);
    expect(page.calls('readCursor.get').map((c) => plain(c.args))).toEqual([
      [ME.toString(), DISCUSSION.toString()],
      [ME.toString(), B.toString()],
    ]);
    expect(page.calls('readCursor.mark').map((c) => plain(c.args))).toEqual([
      [ME.toString(), DISCUSSION.toString(), 200],
      [ME.toString(), B.toString(), 300],
    ]);
  });

  it('puts the delivery line under own messages with files this device sent, with the workspace\'s always-on devices', async () => {
    const file = (fill: number) => [{ hash: id(fill), name: 'plan.pdf', type: 'application/pdf' }];
    rows = [
      { hash: id(0x91), uid: ME, comment: 'mine', createdAt: 10, files: file(0xf1) },
      { hash: id(0x92), uid: OTHER, comment: 'theirs', createdAt: 20, files: file(0xf2) },
      { hash: id(0x93), uid: ME, comment: 'no files', createdAt: 30 },
    ];
    localStorage.setItem('quorin.pendingDelivery', JSON.stringify({ [toHex(id(0xf1))]: Date.now(), [toHex(id(0xf2))]: Date.now() }));
    const box = { uid: OTHER, hid: id(0xa1), sid: id(0xc1) };
    page.fake
      .method('workspace.get', (call) => call.ack({ hash: WORKSPACE, write: {}, alwaysOn: [box] }))
      .answer('file', { size: 10 })
      .answer('files.heldBy', [{ ...box, online: true }]);
    await open(discussionOf(discussionRules(), undefined, { parent: WORKSPACE }));
    await page.until(() => page.calls('files.heldBy').length === 1);
    const lines = page.all('.delivery-line').map((l) => l.closest('[data-msg]')?.getAttribute('data-msg'));
    expect(lines).toEqual([toHex(id(0x91))]);
    expect(plain(page.calls('files.heldBy')[0].args)).toEqual([[toHex(id(0xf1))], [plain(box)]]);
    localStorage.clear();
  });

  it('renders a script address in a message as an empty one', async () => {
    rows = [{ hash: id(0x91), uid: OTHER, comment: 'see [here](javascript:alert(1)) and **bold**', createdAt: 10 }];
    await open(discussionOf(discussionRules()));
    const link = page.q<HTMLAnchorElement>('.discussion-message-body a');
    expect(link?.textContent).toBe('here');
    expect(link?.getAttribute('href') ?? '').toBe('');
    expect(page.q('.discussion-message-body strong')?.textContent).toBe('bold');
  });
});

describe('writing', () => {
  beforeEach(() => {
    page.fake.method('document.add', (call) => call.ack({ hash: id(0xee) }));
  });
  const added = () => page.calls('document.add').map((c) => plain(c.args));
  const edits = () => page.calls('document.edit').map((c) => plain(c.args));

  it('sends nothing for blank text alone, and an empty comment with a file', async () => {
    await open(discussionOf(discussionRules()));
    await page.type(input(), '   ');
    expect(sendButton()?.disabled).toBe(true);
    // Enter is never typed into the box, even when there is nothing to send.
    expect(await press(input(), { key: 'Enter' })).toBe(false);
    await page.settle();
    expect(added()).toEqual([]);

    await pasteImage('shot.png');
    await page.until(() => page.all('[data-testid="message-attachment"]').length === 1);
    // Pasting the same picture again attaches it once.
    await pasteImage('shot.png');
    await page.until(() => page.fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').length === 2);
    expect(page.all('[data-testid="message-attachment"]')).toHaveLength(1);
    expect(sendButton()?.disabled).toBe(false);
    // Enter while an input method composes, or with Shift, is not a send.
    expect(await press(input(), { key: 'Enter', isComposing: true })).toBe(true);
    expect(await press(input(), { key: 'Enter', shiftKey: true })).toBe(true);
    await page.settle();
    expect(added()).toEqual([]);

    // A refused send keeps the file for the next try.
    page.fake.method('document.add', (call) => call.err(400, 'comment too long'));
    expect(await press(input(), { key: 'Enter' })).toBe(false);
    await page.until(() => toasts().includes('comment too long'));
    expect(page.all('[data-testid="message-attachment"]')).toHaveLength(1);
    page.fake.method('document.add', (call) => call.ack({ hash: id(0xee) }));
    await page.click(sendButton());
    await page.until(() => added().length === 2);
    expect(added()[0]).toEqual(added()[1]);
    const [owner, type, message] = added()[1] as [string, string, Record<string, unknown>];
    expect([owner, type]).toEqual([ME.toString(), 'comment']);
    expect(message).toEqual({
      uid: ME.toString(),
      replyTo: DISCUSSION.toString(),
      parent: DISCUSSION.toString(),
      comment: '',
      files: [{ hash: (message.files as { hash: string }[])[0].hash, name: 'shot.png', type: 'image/png' }],
      share: { ref: 'parent' },
      write: COMMENT_DEFAULTS,
    });
    await page.until(() => input()?.value === '' && page.q('[data-testid="message-attachment"]') === null);
  });

  it('edits an own message: removing its files unsets them; a failure keeps draft, files and edit mode', async () => {
    const file = (n: number) => ({ hash: id(0x60 + n), name: `f${n}.txt`, type: 'text/plain' });
    rows = [{ hash: id(0x91), uid: ME, comment: 'old', files: [file(1), file(2)], createdAt: 10 }];
    const answers: ((call: { err(c: number, m: string): void; ack(d?: unknown): void }) => void)[] = [
      (call) => call.err(403, 'not yours'),
      (call) => call.err(500, ''),
      (call) => call.ack(null),
    ];
    page.fake.method('document.edit', (call) => answers.shift()!(call));
    await open(discussionOf(discussionRules()));
    await page.click(page.byTestId('message-edit'));
    expect(input()?.value).toBe('old');
    expect(input()?.placeholder).toBe('Edit message...');
    expect(page.byTestId('message-editing')?.textContent).toContain('Editing message');
    expect(page.all('[data-testid="message-attachment"]').map((a) => a.textContent)).toEqual(['f1.txt', 'f2.txt']);
    await page.click(page.byTestId('message-attachment-remove'));
    await page.click(page.byTestId('message-attachment-remove'));
    await page.type(input(), ' new ');

    for (const expected of ['not yours', 'Failed to send']) {
      await page.click(sendButton());
      await page.until(() => toasts().includes(expected));
      expect([input()?.value, page.byTestId('message-editing') !== null]).toEqual([' new ', true]);
    }
    await page.click(sendButton());
    await page.until(() => page.byTestId('message-editing') === null);
    expect(edits()).toEqual(Array(3).fill([ME.toString(), { hash: toHex(id(0x91)) }, { $set: { comment: 'new' }, $unset: { files: '' } }]));
    expect(input()?.value).toBe('');
    expect(input()?.placeholder).toBe('Write a message...');
  });

  it('keeps files a changed message still has, and cancel leaves edit mode', async () => {
    const kept = { hash: id(0x61), name: 'a.txt', type: 'text/plain' };
    rows = [{ hash: id(0x91), uid: ME, comment: 'old', files: [kept], createdAt: 10 }];
    page.fake.answer('document.edit', null);
    await open(discussionOf(discussionRules()));
    await page.click(page.byTestId('message-edit'));
    await page.click(page.byTestId('message-edit-cancel'));
    expect([input()?.value, page.q('[data-testid="message-attachment"]'), page.byTestId('message-editing')]).toEqual(['', null, null]);
    await page.click(page.byTestId('message-edit'));
    await page.type(input(), 'changed');
    await page.click(sendButton());
    await page.until(() => edits().length === 1);
    expect(edits()[0]).toEqual([ME.toString(), { hash: toHex(id(0x91)) }, { $set: { comment: 'changed', files: [plain(kept)] } }]);
  });

  it('deletes a message after asking, and says so when the backend refuses', async () => {
    rows = [{ hash: id(0x91), uid: ME, comment: 'mine', createdAt: 10 }, { hash: id(0x92), uid: OTHER, comment: 'theirs', createdAt: 20 }];
    page.fake.method('document.edit', (call) => call.err(403, ''));
    await open(discussionOf(discussionRules()));
    // Only own messages can be edited or deleted here.
    expect(page.all('[data-testid="message-delete"]')).toHaveLength(1);
    await page.click(page.byTestId('message-delete'));
    const question = useViewStore.getState().confirm.current;
    expect([question?.title, question?.message, question?.confirmText, question?.danger]).toEqual(['Delete message', 'Are you sure?', 'Delete', true]);
    await act(async () => useViewStore.getState().confirm.answer(true));
    await page.until(() => toasts().includes('Failed to delete'));
    expect(edits()).toEqual([[ME.toString(), { hash: toHex(id(0x91)) }, { $delete: true }]]);
  });
});

describe('menu', () => {
  const rulesCases: { name: string; write: Record<string, unknown>; role: string; items: string[]; leave: boolean; workspace?: Record<string, unknown> }[] = [
    { name: 'a plain member under the rules new discussions get', write: discussionRules(), role: 'member', items: ['discussion.members.view'], leave: false },
    { name: 'an admin under those rules', write: discussionRules(), role: 'admin', items: ['discussion.members', 'discussion.edit', 'discussion.delete'], leave: true },
    { name: 'a member where members may leave', write: membersLeave(), role: 'member', items: ['discussion.members.view', 'discussion.leave'], leave: true },
    { name: 'an admin where members may leave', write: membersLeave(), role: 'admin', items: ['discussion.members', 'discussion.edit', 'discussion.delete'], leave: true },
    {
      name: 'a member in a workspace whose discussions everyone edits',
      write: discussionRules(),
      role: 'member',
      items: ['discussion.members', 'discussion.edit'],
      leave: false,
      workspace: { hash: WORKSPACE, write: { $child: { discussion: { '*': 'any', $child: {} } } } },
    },
  ];

  it.each(rulesCases)('offers $name what the rules allow', async ({ write, role, items, leave, workspace }) => {
    page.fake.method('workspace.get', (call) => (workspace ? call.ack(workspace) : call.err(404, 'none')));
    const discussion = discussionOf(write, [member(ME, role), member(OTHER, role === 'admin' ? 'member' : 'admin')], workspace ? { parent: WORKSPACE } : {});
    await open(discussion);
    if (workspace) await page.until(() => page.calls('workspace.get').length === 1);
    await page.click(page.byTestId('discussion-menu'));
    await page.settle();
    expect(menuItems()).toEqual(items);
    const effective = workspace ? { ...(workspace.write as { $child: { discussion: object } }).$child.discussion, $child: write.$child } : write;
    expect(canLeave(discussion, effective, SPEC, ME)).toBe(leave);
  });

  it('counts an action the type does not declare as not allowed', () => {
    const discussion = discussionOf(membersLeave());
    const spec = { actions: SPEC.actions!.filter((a) => a.key !== 'members.remove') };
    const rights = discussionRights(discussion, membersLeave(), spec, ME);
    expect([rights.userIsMember, rights.canLeave, offersLeaveItem(rights)]).toEqual([true, false, false]);
  });

  it('deletes the discussion after asking and closes the aside it was opened in', async () => {
    page.fake.answer('document.delete', null);
    const view = useViewStore.getState();
    view.aside.push(<p>under</p>);
    view.aside.push(<p>detail</p>);
    await open(discussionOf(discussionRules(), [member(ME, 'admin')]));
    await page.click(page.byTestId('discussion-menu'));
    await page.click(page.q('[data-action="discussion.delete"][role="menuitem"]'));
    const question = useViewStore.getState().confirm.current;
    expect([question?.title, question?.message, question?.confirmText]).toEqual([
      'Delete discussion',
      'Are you sure you want to delete this discussion? You can restore it from Settings → Trash.',
      'Delete',
    ]);
    await act(async () => useViewStore.getState().confirm.answer(true));
    await page.until(() => useViewStore.getState().aside.stack.length === 1);
    expect(page.calls('document.delete').map((c) => plain(c.args))).toEqual([[ME.toString(), DISCUSSION.toString()]]);
  });

  it('leaves after asking and reports a refusal; an outside press closes the menu', async () => {
    page.fake.method('document.edit', (call) => call.err(403, 'only admins remove members'));
    await open(discussionOf(membersLeave()));
    await page.click(page.byTestId('discussion-menu'));
    await act(async () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(page.byTestId('discussion-menu-items')).toBeNull();
    await page.click(page.byTestId('discussion-menu'));
    await page.click(page.q('[data-action="discussion.leave"][role="menuitem"]'));
    expect(useViewStore.getState().confirm.current?.title).toBe('Leave discussion');
    await act(async () => useViewStore.getState().confirm.answer(true));
    await page.until(() => toasts().length > 0);
    expect(toasts()).toEqual(["Couldn't leave the discussion: only admins remove members"]);
    expect(page.calls('document.edit').map((c) => plain(c.args))).toEqual([
      [ME.toString(), { hash: DISCUSSION.toString() }, { $pull: { members: { userId: ME.toString() } } }],
    ]);
  });
});
