// The People view mounted against the fake backend: one section per own
// identity with the invitations stored under it, the order of contacts and
// the state of devices, answering an invitation and what a failed answer
// leaves, the sender's name, and the requests to the Sorv dashboard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { People, hostState, splitInvites } from '../../src/pages/people';
import { setDevMode } from '../../src/switches';
import type { IdentityRecord } from '../../src/features/identities/api';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const hexOf = (fill: number) => toHex(id(fill));
const LOCAL_HID = 0x09;

const ME = 0x11;
const WORK = 0x22;
const contact = (fill: number, name: string): IdentityRecord => ({ uid: id(fill), name });
const emma = contact(0x31, 'emma');
const etienne = contact(0x32, 'Étienne');
const frank = contact(0x33, 'frank');
const me: IdentityRecord = {
  uid: id(ME),
  name: 'Me',
  privkey: true,
  contacts: [frank.uid, etienne.uid, emma.uid, id(0x3f)],
  hosts: [{ hostId: id(LOCAL_HID), name: 'laptop' }, { host_id: id(0x0a) }, { hostId: id(0x0b) }],
};
const work: IdentityRecord = { uid: id(WORK), name: 'Work', privkey: true, contacts: [], hosts: [] };

function invite(fill: number, fields: Record<string, unknown> = {}) {
  return {
    hash: id(fill),
    luid: id(ME),
    uid: id(0x31),
    invitee: id(ME),
    context: id(0x70),
    contextType: 'discussion',
    contextName: 'Trip',
    status: 'pending',
    ...fields,
  };
}

/** Every byte string in a sent value as hexadecimal text, for comparing. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

let page: Mounted;

function signIn(identities: IdentityRecord[] = [me, work, emma, etienne, frank]) {
  const contactMap = Object.fromEntries(identities.map((r) => [toHex(r.uid), r]));
  useMainStore.setState({
    identity: identities[0],
    contacts: identities,
    contactMap,
    localHid: hexOf(LOCAL_HID),
    // This device is also seen online as a peer.
    peerHosts: new Set([hexOf(LOCAL_HID), hexOf(0x0a)]),
    onlineStatus: { [toHex(emma.uid)]: true },
  });
}

beforeEach(async () => {
  page = await new Mounted().start();
  page.fake.answer('invite.list', []).answer('profile.get', null);
  signIn();
});
afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {}, localHid: null, peerHosts: new Set(), onlineStatus: {} });
  useViewStore.getState().modal.closeAll();
  useViewStore.getState().aside.closeAll();
  for (const t of useViewStore.getState().toast.items) useViewStore.getState().toast.dismiss(t.id);
  setDevMode(false);
  vi.restoreAllMocks();
});

/** Mounts the view and waits until both lists were asked for and answered. */
async function open(): Promise<void> {
  await page.render(<People />);
  await page.until(() => page.calls('invite.list').length >= 1 && page.calls('profile.get').length >= 1);
}

const section = (fill: number) => page.byTestId(`people-section-${hexOf(fill)}`)!;
const contactNames = (fill: number) => Array.from(section(fill).querySelectorAll('[data-testid^="contact-"]')).map((e) => e.getAttribute('data-testid')!.slice('contact-'.length));
const toasts = () => useViewStore.getState().toast.items.map(({ message, type }) => ({ message, type }));

describe('pure rules', () => {
  it('keeps only pending invitations and splits them by whether the invitee is the user', () => {
    const own = new Set([hexOf(ME)]);
    const list = [
      invite(1),
      invite(2, { status: 'accepted' }),
      invite(3, { invitee: id(0x31), uid: id(ME) }),
      invite(4, { status: 'declined', invitee: id(0x31) }),
      null,
    ] as never[];
    const { received, sent } = splitInvites(list, own);
    expect(received.map((i) => plain(i.hash))).toEqual([hexOf(1)]);
    expect(sent.map((i) => plain(i.hash))).toEqual([hexOf(3)]);
  });

  const hosts: [string, string | null, string][] = [
    ['this device, even when online as a peer', hexOf(LOCAL_HID), 'self'],
    ['an online peer', hexOf(0x0a), 'peer'],
    ['anything else', hexOf(0x0b), 'offline'],
    ['a host without an id', null, 'offline'],
  ];
  it.each(hosts)('a host state: %s', (_, host, state) => {
    expect(hostState(host, hexOf(LOCAL_HID), new Set([hexOf(LOCAL_HID), hexOf(0x0a)]))).toBe(state);
  });
});

describe('sections', () => {
  it('gives each own identity a section and lists an invitation only under its own identity', async () => {
    page.fake.answer('invite.list', [
      invite(1),
      invite(2, { luid: id(WORK), invitee: id(WORK), contextName: 'Budget' }),
      invite(3, { status: 'accepted' }),
      invite(4, { uid: id(ME), invitee: id(0x31), contextName: 'Sent one' }),
    ]);
    await open();
    expect(page.all('[data-testid^="people-section-"]').map((e) => e.dataset.testid)).toEqual([`people-section-${hexOf(ME)}`, `people-section-${hexOf(WORK)}`]);
    const listed = (fill: number) => Array.from(section(fill).querySelectorAll('[data-testid^="invite-item-"]')).map((e) => e.getAttribute('data-testid'));
    expect(listed(ME)).toEqual([`invite-item-${hexOf(1)}`]);
    expect(listed(WORK)).toEqual([`invite-item-${hexOf(2)}`]);
    const sent = section(ME).querySelector(`[data-testid="sent-invite-${hexOf(4)}"]`)!;
    expect(sent.textContent).toBe('Sent oneto emmapending');
    expect(section(WORK).querySelector('[data-testid^="sent-invite-"]')).toBeNull();
  });

  it('sorts contacts ignoring case and accents, drops unknown ones, and marks who is online', async () => {
    await open();
    expect(contactNames(ME)).toEqual(['emma', 'Étienne', 'frank']);
    const dots = page.all('[data-testid^="contact-"] .online-dot').map((e) => e.dataset.online);
    expect(dots).toEqual(['true', 'false', 'false']);
  });

  it('shows a host of this device as "This device" though it is also online, named or not', async () => {
    await open();
    const dots = Array.from(section(ME).querySelectorAll('[data-testid="host-dot"]')).map((e) => [e.getAttribute('data-state'), e.getAttribute('title')]);
    expect(dots).toEqual([
      ['self', 'laptop — This device'],
      ['peer', 'Online (Quorin reachable)'],
      ['offline', 'Offline'],
    ]);
  });

  it('keeps its invitations but hides its contacts while collapsed, and opens again', async () => {
    page.fake.answer('invite.list', [invite(1)]);
    await open();
    const header = section(ME).querySelector('[data-testid="identity-section-toggle"]')!;
    await page.click(header);
    expect(contactNames(ME)).toEqual([]);
    expect(section(ME).querySelector(`[data-testid="invite-item-${hexOf(1)}"]`)).not.toBeNull();
    // The other section stays open.
    expect(section(WORK).querySelector(`[data-testid="people-find-empty-${hexOf(WORK)}"]`)).not.toBeNull();
    // A button in the header does its own thing and leaves the section as it is.
    page.fake.answer('admin.request', null);
    await page.click(section(ME).querySelector(`[data-testid="people-find-${hexOf(ME)}"]`));
    expect(contactNames(ME)).toEqual([]);
    await page.click(header);
    expect(contactNames(ME)).toEqual(['emma', 'Étienne', 'frank']);
  });

  it('says "No identities" when the user holds none', async () => {
    signIn([emma]);
    await page.render(<People />);
    await page.settle();
    expect(page.byTestId('people-page')!.textContent).toBe('No identities');
  });

  it('shows the profile alias and status, falling back to the identity name when profiles fail', async () => {
    page.fake.method('profile.get', (call) => {
      const uid = plain((call.args as unknown[])[0]);
      if (uid === hexOf(ME)) call.ack({ hash: id(0x50), alias: 'Mimi', status: 'On holiday' });
      else if (uid === toHex(frank.uid)) call.err(500, 'broken');
      else call.ack(null);
    });
    await open();
    await page.until(() => section(ME).querySelector('[data-testid="identity-name"]')!.textContent === 'Mimi');
    expect(section(ME).querySelector('[data-testid="identity-status"]')!.textContent).toBe('On holiday');
    expect(section(WORK).querySelector('[data-testid="identity-name"]')!.textContent).toBe('Work');
    expect(contactNames(ME)).toEqual(['emma', 'Étienne', 'frank']);
  });

  it('opens the user card of a contact on a click or the Enter key', async () => {
    await open();
    const row = page.byTestId('contact-frank')!;
    await page.click(row);
    await act(async () => row.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await act(async () => row.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true })));
    expect(useViewStore.getState().aside.stack).toHaveLength(2);
  });
});

describe('invitations', () => {
  const SENDERS: [string, Record<string, unknown>, (() => void) | null, string][] = [
    ['the profile alias', { contextType: 'channel' }, () => page.fake.method('profile.get', (c) => c.ack(plain((c.args as unknown[])[0]) === toHex(emma.uid) ? { alias: 'Em' } : null)), 'Channel · from Em'],
    ['the contact name', {}, null, 'Discussion · from emma'],
    ['12 hexadecimal characters', { uid: id(0xab), contextType: 'forum' }, null, `forum · from ${'ab'.repeat(6)}...`],
  ];
  it.each(SENDERS)('names the sender by %s', async (_, fields, prepare, from) => {
    prepare?.();
    page.fake.answer('invite.list', [invite(1, fields)]);
    await open();
    await page.until(() => page.byTestId(`invite-item-${hexOf(1)}`)?.querySelector('.people-invite-from')?.textContent === from);
    expect(page.byTestId(`invite-item-${hexOf(1)}`)!.querySelector('.people-invite-context')!.textContent).toBe('Trip');
  });

  it('offers the inspector on received and sent invitations only in developer mode, titled "Inspect invite"', async () => {
    page.fake.answer('invite.list', [invite(1), invite(2, { uid: id(ME), invitee: id(0x31) })]);
    await open();
    expect(page.all('[data-testid^="invite-inspect-"]')).toEqual([]);
    setDevMode(true);
    await page.settle();
    expect(page.all('[data-testid^="invite-inspect-"]').map((e) => e.dataset.testid)).toEqual([`invite-inspect-${hexOf(1)}`, `invite-inspect-${hexOf(2)}`]);
    for (const button of page.all('[data-testid^="invite-inspect-"]'))
      expect([button.dataset.action, button.title, button.getAttribute('aria-label')]).toEqual(['app.inspect', 'Inspect invite', 'Inspect invite']);
    await page.click(page.byTestId(`invite-inspect-${hexOf(2)}`));
    const [opened] = useViewStore.getState().modal.stack.map((e) => e.node as { type: { name: string }; props: { hash: unknown } });
    expect([opened.type.name, plain(opened.props.hash)]).toEqual(['DocumentInspector', hexOf(2)]);
  });

  it('accepts with invite.accept, says so and takes the row away', async () => {
    page.fake.answer('invite.list', [invite(1)]).answer('invite.accept', null);
    await open();
    await page.click(page.byTestId(`invite-accept-${hexOf(1)}`));
    await page.until(() => page.byTestId(`invite-item-${hexOf(1)}`) === null);
    expect(page.calls('invite.accept').map((c) => plain(c.args))).toEqual([[hexOf(ME), hexOf(1)]]);
    expect(toasts()).toEqual([{ message: 'Joined "Trip"', type: 'success' }]);
  });

  it('declines with an edit of the status, without a toast', async () => {
    page.fake.answer('invite.list', [invite(1)]).answer('document.edit', null);
    await open();
    await page.click(page.byTestId(`invite-decline-${hexOf(1)}`));
    await page.until(() => page.byTestId(`invite-item-${hexOf(1)}`) === null);
    expect(page.calls('document.edit').map((c) => plain(c.args))).toEqual([[hexOf(ME), { hash: hexOf(1) }, { $set: { status: 'declined' } }]]);
    expect(toasts()).toEqual([]);
  });

  const FAILURES: [string, string, string][] = [
    ['accept', 'invite.accept', "Couldn't accept the invite: not allowed"],
    ['decline', 'document.edit', "Couldn't decline the invite: not allowed"],
  ];
  it.each(FAILURES)('keeps the row with its buttons disabled while a %s runs and enabled after it failed', async (what, op, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let pending: Call | null = null;
    page.fake.answer('invite.list', [invite(1)]).method(op, (call) => void (pending = call));
    await open();
    const button = (which: string) => page.byTestId<HTMLButtonElement>(`invite-${which}-${hexOf(1)}`)!;
    await page.click(button(what));
    await page.until(() => pending !== null);
    expect([button('accept').disabled, button('decline').disabled]).toEqual([true, true]);
    // A second press while the first runs sends nothing more.
    await page.click(button(what));
    pending!.err(403, 'not allowed');
    await page.until(() => toasts().length === 1);
    expect(toasts()).toEqual([{ message, type: 'error' }]);
    expect(page.calls(op)).toHaveLength(1);
    expect([button('accept').disabled, button('decline').disabled]).toEqual([false, false]);
  });
});

describe('the Sorv dashboard', () => {
  const CASES: [string, string, string, boolean, { message: string; type: string }][] = [
    ['find people', `people-find-${hexOf(WORK)}`, 'identity.contact', true, { message: 'Continue in Sorv to find people', type: 'success' }],
    ['find people from the empty list', `people-find-empty-${hexOf(WORK)}`, 'identity.contact', true, { message: 'Continue in Sorv to find people', type: 'success' }],
    ['add a device', `people-add-device-${hexOf(WORK)}`, 'identity.join', true, { message: 'Continue in Sorv to add a device', type: 'success' }],
    ['add a device, Sorv unreachable', `people-add-device-${hexOf(WORK)}`, 'identity.join', false, { message: 'Could not reach Sorv', type: 'error' }],
  ];
  it.each(CASES)('%s', async (_, testid, kind, reachable, toast) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    page.fake.method('admin.request', (call) => (reachable ? call.ack(null) : call.err(503, 'no dashboard')));
    await open();
    await page.click(page.byTestId(testid));
    await page.until(() => toasts().length === 1);
    expect(page.calls('admin.request').map((c) => plain(c.args))).toEqual([[kind, { uid: hexOf(WORK) }]]);
    expect(toasts()).toEqual([toast]);
  });
});
