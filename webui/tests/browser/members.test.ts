// The members panel and the delivery line in Chromium against the fake shell:
// the discussion menu opens the panel, whose role change, removal, invitations
// and direct adds send their edits; the line under one's own message follows
// the upload signals and the always-on devices' answers.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';
import { toHex } from '../../src/rpc/identifier';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const [ME, BOB, CAROL, DAVE, BOXES] = [0x11, 0x22, 0x44, 0x55, 0x66];
const [PLAIN, IN_WORKSPACE, SENT_FREE, SENT_ANCHORED] = [0x41, 0x42, 0x43, 0x44];
const [WORKSPACE, ANCHORED_WORKSPACE] = [0x77, 0x78];
const [FILE_FREE, FILE_ANCHORED] = [hexOf(0xf1), hexOf(0xf2)];
const ADMIN = { role: 'admin' };
const RULES = {
  '*': ADMIN,
  members: { allow: ADMIN, add: ADMIN, remove: ADMIN },
  $child: { comment: { $create: [ADMIN, { role: 'member' }], '*': 'uid' } },
};
const SPEC = { actions: ['*', 'members', 'members.add', 'members.remove', '$delete', '$child.comment.$create'].map((key) => ({ key })) };
const JAN_2 = Date.UTC(2026, 0, 2, 12);
const BOB_LAPTOP = { ruid: bytes(BOB), rhid: bytes(0xb1), rsid: bytes(0xb2) };
const box = (n: number) => ({ uid: bytes(BOXES), hid: bytes(0xa0 + n), sid: bytes(0xc0 + n) });
const boxPeer = (n: number) => ({ ruid: bytes(BOXES), rhid: bytes(0xa0 + n), rsid: bytes(0xc0 + n) });

let boxHolds: string[] = [];
const plainMembers = new Map([
  [ME, 'admin'],
  [BOB, 'member'],
]);
const ownMessage = (discussion: number, file: string) => ({
  hash: bytes(discussion + 0x50),
  uid: bytes(ME),
  comment: 'the plan',
  createdAt: 1000,
  parent: bytes(discussion),
  replyTo: bytes(discussion),
  files: [{ hash: bytes(parseInt(file.slice(0, 2), 16)), name: 'plan.pdf', type: 'application/pdf' }],
});

const fake = signedInBackend([
  { uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] },
  { uid: bytes(BOB), name: 'Bob', hosts: [{ hostId: bytes(0xb1), name: 'Bob laptop' }] },
  { uid: bytes(CAROL), name: 'Carol' },
  { uid: bytes(DAVE), name: 'Dave' },
  { uid: bytes(BOXES), name: 'Boxes', hosts: [{ hostId: bytes(0xa1), name: 'Box one' }, { hostId: bytes(0xa2), name: 'Box two' }] },
])
  // The plain discussion as stored: its members follow the edits.
  .method('discussion.get', (c) =>
    c.ack(toHex((c.args as Uint8Array[])[0]) === hexOf(PLAIN) ? { hash: bytes(PLAIN), name: 'Trip', members: [...plainMembers.entries()].map(([m, role]) => ({ userId: bytes(m), role })), write: RULES } : null),
  )
  .answer('schema.writeRules', { '*': 'uid' })
  .method('schema.capabilities', (c) => c.ack((c.args as unknown[])[0] === 'discussion' ? SPEC : {}))
  .answer('readCursor.get', null)
  .answer('readCursor.mark', null)
  .method('comment.tree', (c) => {
    const hash = toHex((c.args as Uint8Array[])[0]);
    c.ack(hash === hexOf(SENT_FREE) ? [ownMessage(SENT_FREE, FILE_FREE)] : hash === hexOf(SENT_ANCHORED) ? [ownMessage(SENT_ANCHORED, FILE_ANCHORED)] : []);
  })
  .answer('schema.temporal', [
    { userId: bytes(ME), role: 'admin', addedAt: JAN_2, addedBy: bytes(ME) },
    { userId: bytes(BOB), role: 'member', addedAt: JAN_2, addedBy: bytes(ME) },
  ])
  .method('workspace.get', (c) => {
    const hash = toHex((c.args as Uint8Array[])[0]);
    const members = [ME, BOB, CAROL, DAVE].map((m) => ({ userId: bytes(m), role: 'member' }));
    if (hash === hexOf(WORKSPACE)) c.ack({ hash: bytes(WORKSPACE), members, write: {} });
    else c.ack({ hash: bytes(ANCHORED_WORKSPACE), members, write: {}, alwaysOn: [box(1), box(2)] });
  })
  .method('document.edit', (c) => {
    const [, filter, update] = c.args as any[];
    if (toHex(filter.hash) === hexOf(PLAIN) && update.$set) plainMembers.set(BOB, update.$set['members.$.role']);
    if (toHex(filter.hash) === hexOf(PLAIN) && update.$pull) plainMembers.delete(BOB);
    const push = update.$push?.members;
    if (push && toHex(push.userId) === hexOf(DAVE)) c.err(403, 'not a workspace member');
    else c.ack(null);
  })
  .answer('document.add', { hash: bytes(0xee) })
  .answer('file', { size: 1000 })
  .method('files.heldBy', (c) => c.ack([{ ...box(1), online: false }, { ...box(2), online: true, held: boxHolds }]));

let page: Page;

useHarness(fake, {}, (opened) => {
  ({ page } = opened);
});

const show = (fill: number, parent?: number) =>
  page.evaluate(([h, members, rules, p]) => (window as any).harness.members.showDiscussion(h, 'Trip', members, rules, p), [
    hexOf(fill),
    [
      [hexOf(ME), 'admin'],
      [hexOf(BOB), 'member'],
    ],
    RULES,
    parent === undefined ? undefined : hexOf(parent),
  ] as const);
const clear = () => page.evaluate(() => (window as any).harness.clear());
const closeModals = () => page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());
const edits = () => fake.frames.filter((f) => f.op === 'document.edit').map((f) => JSON.parse(JSON.stringify(f.args, (_, v) => (v instanceof Uint8Array ? toHex(v) : v))));
const row = (fill: number) => page.locator(`[data-testid="member-${hexOf(fill).slice(0, 8)}"]`);
const short = (fill: number) => hexOf(fill).slice(0, 8);
const line = () => page.locator('.delivery-line');

async function openMembers(fill: number, parent?: number): Promise<void> {
  await show(fill, parent);
  await page.locator('[data-testid="discussion-menu"]').click();
  await page.locator('[data-testid="discussion-members"]').click();
  await page.locator('[data-testid="members-panel-invite"]').waitFor();
}

describe('members panel from the discussion menu', () => {
  it('changes a role, removes a member after asking, and never offers changes of the own row', async () => {
    fake.frames.length = 0;
    await openMembers(PLAIN);
    await expect.poll(() => row(BOB).locator('[data-testid="member-joined"]').textContent()).toBe('Joined Jan 2, 2026 · added by Me');
    expect(await row(ME).locator('[data-testid="member-role"], [data-testid="member-remove"]').count()).toBe(0);
    await row(BOB).locator('[data-testid="member-role"]').selectOption('admin');
    await expect.poll(edits).toEqual([[hexOf(ME), { hash: hexOf(PLAIN), 'members.userId': hexOf(BOB) }, { $set: { 'members.$.role': 'admin' } }]]);
    // The panel reads the discussion again: the new role stays chosen.
    await expect.poll(() => row(BOB).locator('[data-testid="member-role-badge"]').textContent()).toBe('admin');
    expect(await row(BOB).locator('[data-testid="member-role"]').inputValue()).toBe('admin');
    await row(BOB).locator('[data-testid="member-remove"]').click();
    expect(await page.locator('[data-testid="confirm-dialog"] p').textContent()).toBe('Remove Bob from this discussion?');
    await page.locator('[data-testid="confirm-confirm"]').click();
    await expect.poll(() => edits().length).toBe(2);
    expect(edits()[1]).toEqual([hexOf(ME), { hash: hexOf(PLAIN) }, { $pull: { members: { userId: hexOf(BOB) } } }]);
    await row(BOB).waitFor({ state: 'detached' });
    plainMembers.set(BOB, 'member');
    await closeModals();
    await clear();
  });

  it('invites a contact who is not a member, marks it sent until the dialog is reopened', async () => {
    await openMembers(PLAIN);
    await page.locator('[data-testid="members-panel-invite"]').click();
    const listed = await page.locator('[data-testid="invite-contact-list"] > li').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
    expect(listed).toEqual([CAROL, DAVE, BOXES].map((f) => `invite-contact-${short(f)}`));
    await page.locator(`[data-testid="invite-send-${short(CAROL)}"]`).click();
    await page.locator(`[data-testid="invite-sent-${short(CAROL)}"]`).waitFor();
    await page.locator('[data-testid="toast-success"]', { hasText: 'Invite sent to Carol' }).waitFor();
    await page.locator('[data-testid="invite-done"]').click();
    await page.locator('[data-testid="members-panel-invite"]').click();
    await page.locator(`[data-testid="invite-send-${short(CAROL)}"]`).waitFor();
    await closeModals();
    await clear();
  });

  it('adds workspace members directly in picked order, reports the one that failed and closes', async () => {
    fake.frames.length = 0;
    await openMembers(IN_WORKSPACE, WORKSPACE);
    expect(await page.locator('[data-testid="members-panel-invite"]').textContent()).toBe('Add members');
    await page.locator('[data-testid="members-panel-invite"]').click();
    expect(await page.locator('[data-testid="contact-picker-list"] button').count()).toBe(2);
    await page.locator(`[data-testid="contact-picker-row-${short(DAVE)}"]`).click();
    await page.locator(`[data-testid="contact-picker-row-${short(CAROL)}"]`).click();
    await page.locator('[data-testid="members-direct-add-confirm"]', { hasText: 'Add 2 members' }).click();
    await page.locator('[data-testid="toast-error-message"]', { hasText: '1 member could not be added' }).waitFor();
    await page.locator('[data-testid="toast-error-dismiss"]').click();
    await page.locator('[data-testid="members-direct-add"]').waitFor({ state: 'detached' });
    await page.locator('[data-testid="members-panel"]').waitFor();
    expect(edits().map((e) => e[2].$push.members.userId)).toEqual([hexOf(DAVE), hexOf(CAROL)]);
    await closeModals();
    await clear();
  });
});

describe('delivery line', () => {
  const markSent = (hash: string) => page.evaluate((h) => localStorage.setItem('quorin.pendingDelivery', JSON.stringify({ [h]: Date.now() })), hash);
  const marks = () => page.evaluate(() => JSON.parse(localStorage.getItem('quorin.pendingDelivery') ?? '{}'));
  const said = async () => [await line().getAttribute('data-testid'), await line().textContent()];
  const progress = (peer: object, hash: string, sent: number, done = false) =>
    fake.emit('upload.progress', { luid: bytes(ME), ...peer, hash, sent, total: 1000, done });

  it('waits for a peer, shows its progress and names the device that fetched', async () => {
    await markSent(FILE_FREE);
    await show(SENT_FREE);
    await expect.poll(said).toEqual(['delivery-waiting', 'Not fetched yet — keep Quorin open']);
    progress(BOB_LAPTOP, FILE_FREE, 400);
    await expect.poll(said).toEqual(['delivery-sending', 'Sending… 40%']);
    progress(BOB_LAPTOP, FILE_FREE, 1000, true);
    await expect.poll(said).toEqual(['delivery-fetched', 'Fetched by Bob laptop']);
    expect(await marks()).toEqual({});
    await clear();
  });

  it('waits for the always-on device that is online, then says it is safe to leave', async () => {
    await markSent(FILE_ANCHORED);
    await show(SENT_ANCHORED, ANCHORED_WORKSPACE);
    await expect.poll(said).toEqual(['delivery-waiting', 'Waiting for Box two — keep Quorin open']);
    progress(boxPeer(2), FILE_ANCHORED, 500);
    await expect.poll(said).toEqual(['delivery-sending', 'Sending to Box two… 50%']);
    boxHolds = [FILE_ANCHORED];
    progress(boxPeer(2), FILE_ANCHORED, 1000, true);
    await expect.poll(said).toEqual(['delivery-safe', 'Safe to leave']);
    expect(await marks()).toEqual({});
    await clear();
  });
});
