// The members panel, the invite dialog and the direct add mounted against the
// fake backend: who may change what, the join texts from the membership
// history, the removal question, the edits each change sends and how a
// refusal is reported.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import type { IdentityRecord } from '../../src/features/identities/api';
import { MembersPanel, type MemberEntry } from '../../src/components/members-panel';
import { InviteModal } from '../../src/components/invite-modal';
import { DirectAddModal } from '../../src/components/direct-add-modal';

import '../support/jsdom-blob';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const ME = id(0x11);
const BOB = id(0x22);
const NAMELESS = id(0x33);
const CAROL = id(0x44);
const DAVE = id(0x55);
const STRANGER = id(0x66);
const CONTEXT = id(0x40);

const contacts: IdentityRecord[] = [
  { uid: ME, name: 'Me', privkey: {} },
  { uid: BOB, name: 'Bob' },
  { uid: NAMELESS },
  { uid: CAROL, name: 'Carol' },
  { uid: DAVE, name: 'Dave' },
];

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

const SPEC = { actions: ['*', 'members', 'members.add', 'members.remove', '$delete'].map((key) => ({ key })) };
const ADMINS_MANAGE = { '*': { role: 'admin' }, members: { role: 'admin' } };
const member = (uid: Identifier, role: string): MemberEntry => ({ userId: uid, role });

// 2 January 2026 and 3 March 2026, at noon UTC.
const JAN_2 = Date.UTC(2026, 0, 2, 12);
const MAR_3 = Date.UTC(2026, 2, 3, 12);

let page: Mounted;
let history: Record<string, unknown>[];

beforeEach(async () => {
  clearTypeCaches();
  page = await new Mounted().start();
  const contactMap = Object.fromEntries(contacts.map((c) => [toHex(c.uid), c]));
  useMainStore.setState({ identity: contacts[0], contacts, contactMap, onlineStatus: {} });
  history = [];
  page.fake
    .method('schema.capabilities', (call) => call.ack(SPEC))
    .method('schema.temporal', (call) => call.ack(history))
    .answer('profile.get', null);
});
afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {} });
  const view = useViewStore.getState();
  view.modal.closeAll();
  view.aside.closeAll();
  view.confirm.answer(false);
  for (const t of view.toast.items) view.toast.dismiss(t.id);
});

const toasts = () => useViewStore.getState().toast.items.map((t) => t.message);
const rowOf = (uid: Identifier) => page.byTestId(`member-${toHex(uid).slice(0, 8)}`);
const edits = () => page.calls('document.edit').map((c) => plain(c.args));

async function openPanel(members: MemberEntry[], extra: Partial<Parameters<typeof MembersPanel>[0]> = {}): Promise<void> {
  await page.render(<MembersPanel contextType="discussion" contextHash={CONTEXT} contextName="Trip" members={members} write={ADMINS_MANAGE} {...extra} />);
  await page.until(() => page.calls('schema.temporal').length > 0);
}

describe('members panel', () => {
  it('never offers changes of the own row, and none at all while the type is loading', async () => {
    const waiting: Call[] = [];
    page.fake.method('schema.capabilities', (call) => void waiting.push(call));
    await openPanel([member(ME, 'admin'), member(BOB, 'member')]);
    expect(page.all('[data-testid="member-role"]')).toHaveLength(0);
    expect(page.byTestId('members-panel-invite')).toBeNull();

    await act(async () => waiting[0].ack(SPEC));
    await page.until(() => page.byTestId('members-panel-invite') !== null);
    expect(rowOf(ME)?.querySelector('[data-testid="member-role"], [data-testid="member-remove"]')).toBeNull();
    expect(rowOf(ME)?.textContent).toContain('you');
    expect(rowOf(BOB)?.querySelector('[data-testid="member-role"]')).not.toBeNull();
    expect(rowOf(BOB)?.querySelector('[data-testid="member-remove"]')).not.toBeNull();
    expect(page.byTestId('members-panel-invite')?.textContent).toBe('Invite');
  });

  it('offers no changes to a plain member', async () => {
    await openPanel([member(ME, 'member'), member(BOB, 'admin')]);
    await page.until(() => page.calls('profile.get').length === 2);
    expect(page.all('[data-testid="member-role"], [data-testid="member-remove"], [data-testid="members-panel-invite"]')).toHaveLength(0);
    expect(rowOf(BOB)?.querySelector('[data-testid="member-role-badge"]')?.textContent).toBe('admin');
  });

  it('says who joined when and who added them', async () => {
    history = [
      { userId: ME, role: 'admin', addedAt: JAN_2, addedBy: ME },
      { userId: BOB, role: 'member', addedAt: JAN_2, addedBy: ME },
      { userId: CAROL, role: 'member', addedAt: JAN_2, addedBy: STRANGER },
      // The unnamed member was taken out and came back: the later addition counts.
      { userId: NAMELESS, role: 'member', addedAt: JAN_2, addedBy: ME, removedAt: JAN_2 + 1, removedBy: ME },
      { userId: NAMELESS, role: 'member', addedAt: MAR_3, addedBy: NAMELESS },
    ];
    await openPanel([member(ME, 'admin'), member(BOB, 'member'), member(CAROL, 'member'), member(NAMELESS, 'member'), member(DAVE, 'member')]);
    await page.until(() => page.all('[data-testid="member-joined"]').length === 4);
    const joined = (uid: Identifier) => rowOf(uid)?.querySelector('[data-testid="member-joined"]')?.textContent ?? null;
    expect([joined(ME), joined(BOB), joined(CAROL), joined(NAMELESS), joined(DAVE)]).toEqual([
      'Joined Jan 2, 2026',
      'Joined Jan 2, 2026 · added by Me',
      `Joined Jan 2, 2026 · added by ${toHex(STRANGER).slice(0, 8)}`,
      'Joined Mar 3, 2026',
      null,
    ]);
    expect(rowOf(NAMELESS)?.textContent).toContain(`${toHex(NAMELESS).slice(0, 8)}...`);
    expect(plain(page.calls('schema.temporal')[0].args)).toEqual(['discussion_members', toHex(CONTEXT)]);
  });

  const removals: { type: string; who: Identifier; question: string }[] = [
    { type: 'channel', who: NAMELESS, question: 'Remove this member from this channel?' },
    { type: 'discussion', who: BOB, question: 'Remove Bob from this discussion?' },
  ];
  it.each(removals)('asks "$question" and pulls the member', async ({ type, who, question }) => {
    let changed = 0;
    page.fake.answer('document.edit', null);
    await page.render(
      <MembersPanel contextType={type} contextHash={CONTEXT} contextName="Trip" members={[member(ME, 'admin'), member(who, 'member')]} write={ADMINS_MANAGE} onMembersChanged={() => changed++} />,
    );
    await page.until(() => page.byTestId('member-remove') !== null);
    await page.click(page.byTestId('member-remove'));
    const asked = useViewStore.getState().confirm.current;
    expect([asked?.title, asked?.message, asked?.confirmText, asked?.danger]).toEqual(['Remove member', question, 'Remove', true]);
    await act(async () => useViewStore.getState().confirm.answer(true));
    await page.until(() => changed === 1);
    expect(edits()).toEqual([[toHex(ME), { hash: toHex(CONTEXT) }, { $pull: { members: { userId: toHex(who) } } }]]);
  });

  it('changes a role with a positional edit, holding every control while it runs', async () => {
    const waiting: Call[] = [];
    let changed = 0;
    page.fake.method('document.edit', (call) => void waiting.push(call));
    await openPanel([member(ME, 'admin'), member(BOB, 'member'), member(CAROL, 'member')], { onMembersChanged: () => changed++ });
    await page.until(() => page.byTestId('member-role') !== null);
    const select = rowOf(BOB)!.querySelector<HTMLSelectElement>('[data-testid="member-role"]')!;
    expect(select.value).toBe('member');
    await act(async () => {
      select.value = 'admin';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.until(() => waiting.length === 1);
    const controls = () => page.all<HTMLButtonElement | HTMLSelectElement>('[data-testid="member-role"], [data-testid="member-remove"], [data-testid="members-panel-invite"]');
    expect(controls().map((c) => c.disabled)).toEqual([true, true, true, true, true]);
    expect(edits()).toEqual([[toHex(ME), { hash: toHex(CONTEXT), 'members.userId': toHex(BOB) }, { $set: { 'members.$.role': 'admin' } }]]);
    await act(async () => waiting[0].ack(null));
    await page.until(() => changed === 1);
    expect(controls().every((c) => !c.disabled)).toBe(true);
  });

  it('reports a refused role change or removal and calls nobody back', async () => {
    let changed = 0;
    page.fake.method('document.edit', (call) => call.err(403, 'not allowed'));
    await openPanel([member(ME, 'admin'), member(BOB, 'member')], { onMembersChanged: () => changed++ });
    await page.until(() => page.byTestId('member-role') !== null);
    await act(async () => {
      const select = page.byTestId<HTMLSelectElement>('member-role')!;
      select.value = 'admin';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.until(() => toasts().includes("Couldn't change the role: not allowed"));
    await page.click(page.byTestId('member-remove'));
    await act(async () => useViewStore.getState().confirm.answer(true));
    await page.until(() => toasts().includes("Couldn't remove the member: not allowed"));
    expect(changed).toBe(0);
    expect(page.byTestId<HTMLButtonElement>('member-remove')?.disabled).toBe(false);
  });

  it('says so when there are no members, and opens the direct add inside a workspace', async () => {
    await openPanel([], { write: { members: 'any' } });
    expect(page.container.textContent).toContain('No members yet');
    expect(page.container.textContent).toContain('0 members');
    await openPanel([member(ME, 'member')], { write: { members: 'any' }, directAddMembers: true, allowedUids: [BOB] });
    await page.until(() => page.byTestId('members-panel-invite') !== null);
    expect(page.byTestId('members-panel-invite')?.textContent).toBe('Add members');
    await page.click(page.byTestId('members-panel-invite'));
    expect(useViewStore.getState().modal.stack).toHaveLength(1);
  });
});

describe('invite dialog', () => {
  const invited = () => page.calls('document.add').map((c) => plain((c.args as unknown[])[2]) as Record<string, unknown>);

  async function openDialog(): Promise<void> {
    await page.render(<InviteModal key={Math.random()} contextType="discussion" contextHash={CONTEXT} contextName="Trip" existingMembers={[ME, CAROL]} />);
  }

  it('lists neither the user nor members, and filters by name', async () => {
    await openDialog();
    const listed = () => page.all('[data-testid^="invite-contact-"]').filter((e) => e.dataset.testid !== 'invite-contact-list').map((e) => e.dataset.testid);
    expect(listed()).toEqual([BOB, NAMELESS, DAVE].map((u) => `invite-contact-${toHex(u).slice(0, 8)}`));
    expect(document.activeElement).toBe(page.byTestId('invite-search-input'));
    await page.type(page.byTestId('invite-search-input'), 'DA');
    expect(listed()).toEqual([`invite-contact-${toHex(DAVE).slice(0, 8)}`]);
    await page.type(page.byTestId('invite-search-input'), 'zz');
    expect(page.byTestId('invite-contact-list')?.textContent).toBe('No matching contacts');
  });

  it('marks an invited contact sent until reopened, and names an unnamed one by its uid', async () => {
    let sent = 0;
    page.fake.answer('document.add', { hash: id(0xee) });
    await page.render(<InviteModal contextType="discussion" contextHash={CONTEXT} contextName="Trip" existingMembers={[]} onInviteSent={() => sent++} />);
    const bob = toHex(BOB).slice(0, 8);
    const nameless = toHex(NAMELESS).slice(0, 8);
    await page.click(page.byTestId(`invite-send-${bob}`));
    await page.until(() => page.byTestId(`invite-sent-${bob}`) !== null);
    expect(page.byTestId(`invite-send-${bob}`)).toBeNull();
    await page.click(page.byTestId(`invite-send-${nameless}`));
    await page.until(() => sent === 2);
    expect(toasts()).toEqual(['Invite sent to Bob', `Invite sent to ${nameless}...`]);
    expect(invited().map((c) => [c.invitee, c.context, c.contextType, c.contextName])).toEqual([
      [toHex(BOB), toHex(CONTEXT), 'discussion', 'Trip'],
      [toHex(NAMELESS), toHex(CONTEXT), 'discussion', 'Trip'],
    ]);
    await openDialog();
    expect(page.byTestId(`invite-send-${bob}`)).not.toBeNull();
  });

  it('reports a failed invitation and keeps its button', async () => {
    const waiting: Call[] = [];
    page.fake.method('document.add', (call) => void waiting.push(call));
    await openDialog();
    const bob = toHex(BOB).slice(0, 8);
    await page.click(page.byTestId(`invite-send-${bob}`));
    await page.until(() => waiting.length === 1);
    expect([page.byTestId<HTMLButtonElement>(`invite-send-${bob}`)?.disabled, page.byTestId(`invite-send-${bob}`)?.textContent]).toEqual([true, 'Sending...']);
    await act(async () => waiting[0].err(500, 'disk full'));
    await page.until(() => toasts().includes("Couldn't send the invite: disk full"));
    expect([page.byTestId<HTMLButtonElement>(`invite-send-${bob}`)?.disabled, page.byTestId(`invite-sent-${bob}`)]).toEqual([false, null]);
  });

  it('closes with Done', async () => {
    useViewStore.getState().modal.open(<span />);
    await openDialog();
    await page.click(page.byTestId('invite-done'));
    expect(useViewStore.getState().modal.stack).toHaveLength(0);
  });
});

describe('direct add', () => {
  it('adds the picks in picked order, counts a failure and still closes', async () => {
    let added = 0;
    let n = 0;
    page.fake.method('document.edit', (call) => (++n === 2 ? call.err(403, 'no') : call.ack(null)));
    useViewStore.getState().modal.open(<span />);
    await page.render(<DirectAddModal contextHash={CONTEXT} members={[member(ME, 'admin'), member(BOB, 'member')]} allowedUids={[ME, BOB, CAROL, DAVE, NAMELESS]} onAdded={() => added++} />);
    const confirm = () => page.byTestId<HTMLButtonElement>('members-direct-add-confirm')!;
    expect(confirm().disabled).toBe(true);
    for (const uid of [DAVE, NAMELESS, CAROL]) await page.click(page.byTestId(`contact-picker-row-${toHex(uid).slice(0, 8)}`));
    expect(page.byTestId(`contact-picker-row-${toHex(BOB).slice(0, 8)}`)).toBeNull();
    expect(confirm().textContent).toBe('Add 3 members');
    await page.click(confirm());
    await page.until(() => added === 1);
    expect(page.calls('document.edit').map((c) => plain(c.args))).toEqual(
      [DAVE, NAMELESS, CAROL].map((uid) => [toHex(ME), { hash: toHex(CONTEXT) }, { $push: { members: { userId: toHex(uid), role: 'member' } } }]),
    );
    expect(toasts()).toEqual(['1 member could not be added']);
    expect(useViewStore.getState().modal.stack).toHaveLength(0);
  });

  it('says when everyone is already a member', async () => {
    await page.render(<DirectAddModal contextHash={CONTEXT} members={[member(ME, 'admin'), member(BOB, 'member')]} allowedUids={[BOB, ME]} />);
    expect(page.byTestId('members-direct-add')?.textContent).toContain('No one left to add — everyone in the workspace is already a member.');
    expect(page.byTestId('members-direct-add-confirm')).toBeNull();
  });
});
