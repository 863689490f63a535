// The profile editor and the getting-started view mounted against the fake
// backend: which fields a save keeps and how a missing profile is created,
// what a failed load or save leaves; the checklist's rows, what each starts,
// and the footer that hides the checklist or moves on to the chats.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import { setDevMode } from '../../src/switches';
import { gettingStarted } from '../../src/getting-started';
import { ProfileEdit } from '../../src/components/profile-edit';
import { GettingStartedPage } from '../../src/pages/getting-started-page';
import type { IdentityRecord } from '../../src/features/identities/api';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const hexOf = (fill: number) => toHex(id(fill));
const ME = 0x11;
const OTHER = 0x12;
const friend: IdentityRecord = { uid: id(0x31), name: 'Friend' };
const me: IdentityRecord = { uid: id(ME), name: 'Mia', privkey: true, hosts: [{ hostId: id(9) }] };
const other: IdentityRecord = { uid: id(OTHER), name: 'Other', privkey: true, hosts: [{ hostId: id(9) }] };

function plain(v: unknown): unknown {
  if (v instanceof Uint8Array || v instanceof Identifier) return toHex(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

const RULES = { '*': 'uid' };
const STORED = {
  hash: id(0x50),
  uid: id(ME),
  alias: 'Mimi',
  firstname: 'Mia',
  lastname: 'Virta',
  status: 'Working',
  brief: 'Hello',
  image: { hash: id(0x60), name: 'me.png', type: 'image/png' },
  createdAt: 5,
};

let page: Mounted;

beforeEach(async () => {
  clearTypeCaches();
  localStorage.clear();
  page = await new Mounted().start();
  page.fake.answer('schema.writeRules', RULES).answer('schema.capabilities', {}).answer('profile.get', null);
  useMainStore.setState({ identity: me, contacts: [me], contactMap: { [toHex(me.uid)]: me } });
});
afterEach(async () => {
  await page.stop();
  setDevMode(false);
  for (const uid of [hexOf(ME), hexOf(OTHER)]) gettingStarted.reopen(uid);
  gettingStarted.discussionCount.clear();
  gettingStarted.hasProfile.clear();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {} });
  useViewStore.getState().modal.closeAll();
  useViewStore.getState().setView('discussion');
  vi.restoreAllMocks();
});

describe('the profile editor', () => {
  const saveButton = () => page.byTestId<HTMLButtonElement>('profile-save-button')!;
  async function edit(onClose = vi.fn()) {
    await page.render(<ProfileEdit uid={id(ME)} onClose={onClose} />);
    await page.until(() => !saveButton().disabled);
    return onClose;
  }

  it('saves an existing profile with its other fields kept and the new status', async () => {
    page.fake.answer('profile.get', STORED).answer('document.save', id(0x51));
    const onClose = await edit();
    expect(page.byTestId<HTMLTextAreaElement>('profile-status-input')!.value).toBe('Working');
    await page.type(page.byTestId('profile-status-input'), 'On holiday');
    await page.click(saveButton());
    await page.until(() => onClose.mock.calls.length === 1);
    expect(page.calls('document.save').map((c) => plain(c.args))).toEqual([
      [
        hexOf(ME),
        hexOf(0x50),
        { alias: 'Mimi', firstname: 'Mia', lastname: 'Virta', status: 'On holiday', brief: 'Hello', image: { hash: hexOf(0x60), name: 'me.png', type: 'image/png' } },
      ],
    ]);
    expect(page.calls('document.add')).toEqual([]);
  });

  const CREATE: [string, unknown, Record<string, unknown>][] = [
    ['without a share default', {}, { self: true }],
    ['with a share default', { share: { public: false } }, { public: false, self: true }],
  ];
  it.each(CREATE)('creates a missing profile for its own devices %s', async (_, capabilities, share) => {
    page.fake.answer('schema.capabilities', capabilities).answer('document.add', id(0x52));
    const onClose = await edit();
    await page.type(page.byTestId('profile-status-input'), 'On holiday');
    await page.click(saveButton());
    await page.until(() => onClose.mock.calls.length === 1);
    expect(page.calls('document.add').map((c) => plain(c.args))).toEqual([[hexOf(ME), 'profile', { uid: hexOf(ME), status: 'On holiday', write: RULES, share }]]);
  });

  it('starts empty after a failed load, and a save then creates the profile', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    page.fake.method('profile.get', (c) => c.err(500, 'broken')).answer('document.add', id(0x52));
    const onClose = await edit();
    expect(logged.mock.calls[0][0]).toBe('Error getting profile:');
    expect(page.byTestId<HTMLTextAreaElement>('profile-status-input')!.value).toBe('');
    await page.click(saveButton());
    await page.until(() => onClose.mock.calls.length === 1);
    expect(page.calls('document.add')).toHaveLength(1);
  });

  const FAILED: [string, unknown, string, string][] = [
    ['an update', STORED, 'document.save', 'Error updating profile:'],
    ['a creation', null, 'document.add', 'Error creating profile:'],
  ];
  it.each(FAILED)('logs a failed save of %s and stays open', async (_, stored, op, logText) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    page.fake.answer('profile.get', stored).method(op, (c: Call) => c.err(403, 'not allowed'));
    const onClose = await edit();
    await page.click(saveButton());
    await page.until(() => logged.mock.calls.length === 1);
    expect(logged.mock.calls[0]).toEqual([logText, { code: 403, msg: 'not allowed' }]);
    expect(onClose).not.toHaveBeenCalled();
    expect(saveButton().disabled).toBe(false);
  });

  it('cannot save before the stored profile is known, so no second profile is made', async () => {
    let load: Call | null = null;
    page.fake.method('profile.get', (c) => void (load = c));
    await page.render(<ProfileEdit uid={id(ME)} />);
    await page.until(() => load !== null);
    expect(saveButton().disabled).toBe(true);
    load!.ack(STORED);
    await page.until(() => !saveButton().disabled);
  });

  const INSPECT: [string, boolean, unknown, boolean][] = [
    ['in developer mode for a stored profile', true, STORED, true],
    ['in developer mode for a new profile', true, null, false],
    ['outside developer mode', false, STORED, false],
  ];
  it.each(INSPECT)('offers the inspector %s: %s', async (_, dev, stored, shown) => {
    setDevMode(dev);
    page.fake.answer('profile.get', stored);
    await edit();
    expect(page.byTestId('profile-inspect-button') !== null).toBe(shown);
  });

  it('closes through the modal stack when no callback is given', async () => {
    useViewStore.getState().modal.open('under');
    useViewStore.getState().modal.open('editor');
    await page.render(<ProfileEdit uid={id(ME)} />);
    await page.click(page.byTestId('profile-cancel-button'));
    expect(useViewStore.getState().modal.stack.map((e) => e.node)).toEqual(['under']);
  });
});

describe('the getting-started view', () => {
  /** Tells the checklist what the backend knows: discussions and whether a profile exists. */
  async function known(discussions: number, profile: boolean) {
    page.fake.answer('discussion.list', Array.from({ length: discussions }, (_, i) => ({ hash: id(0x80 + i) }))).answer('profile.get', profile ? STORED : null);
    await gettingStarted.refresh(useMainStore.getState());
  }
  const rows = () =>
    page.all('.getting-started-step').map((b) => [b.dataset.testid, (b as HTMLButtonElement).disabled, b.querySelector('.getting-started-chevron') !== null]);

  it('lists the four steps, done rows disabled with a check mark and open ones with a chevron', async () => {
    useMainStore.setState({ contacts: [me, friend] });
    await known(0, true);
    await page.render(<GettingStartedPage />);
    expect(page.q('h2')!.textContent).toBe('Welcome, Mia');
    expect(rows()).toEqual([
      ['getting-started-profile', true, false],
      ['getting-started-contacts', true, false],
      ['getting-started-hosts', false, true],
      ['getting-started-discussion', false, true],
    ]);
    expect(page.byTestId('getting-started-hosts')!.textContent).toContain('Use Mia on your phone or laptop too');
    expect(page.byTestId('getting-started-profile')!.dataset.done).toBe('true');
  });

  it('starts each open step: the editor, the dashboard twice, the composer', async () => {
    page.fake.answer('admin.request', null);
    await known(0, false);
    await page.render(<GettingStartedPage />);
    await page.click(page.byTestId('getting-started-profile'));
    await page.click(page.byTestId('getting-started-contacts'));
    await page.click(page.byTestId('getting-started-hosts'));
    await page.click(page.byTestId('getting-started-discussion'));
    await page.until(() => page.calls('admin.request').length === 2);
    expect(page.calls('admin.request').map((c) => plain(c.args))).toEqual([
      ['identity.contact', { uid: hexOf(ME) }],
      ['identity.join', { uid: hexOf(ME) }],
    ]);
    const opened = useViewStore.getState().modal.stack.map((e) => (e.node as { type: { name: string } }).type.name);
    expect(opened).toEqual(['ProfileEdit', 'DiscussionComposer']);
  });

  it('with every step done offers "Go to Chats", which goes to the chats', async () => {
    useMainStore.setState({ identity: { ...me, hosts: [{}, {}] }, contacts: [me, friend] });
    await known(2, true);
    useViewStore.getState().setView('getting-started');
    await page.render(<GettingStartedPage />);
    expect(page.q('footer')!.textContent).toBe('All done — enjoy Quorin.Go to Chats');
    expect(page.byTestId('getting-started-dismiss')).toBeNull();
    await page.click(page.byTestId('getting-started-browse'));
    expect(useViewStore.getState().view).toBe('discussion');
  });

  it('"Hide" dismisses the checklist for this identity only and goes to the chats', async () => {
    await known(0, false);
    useViewStore.getState().setView('getting-started');
    await page.render(<GettingStartedPage />);
    expect(page.q('footer')!.textContent).toBe('You can come back to this any time from Settings.Hide');
    await page.click(page.byTestId('getting-started-dismiss'));
    expect(useViewStore.getState().view).toBe('discussion');
    expect(gettingStarted.view(me, [me]).active).toBe(false);
    expect(gettingStarted.view(other, [other]).dismissed).toBe(false);
  });

  it('draws no checklist without an identity', async () => {
    useMainStore.setState({ identity: null });
    await page.render(<GettingStartedPage />);
    expect(page.byTestId('getting-started')).toBeNull();
  });
});
