// The getting-started view, the profile editor and the People view in
// Chromium against the fake shell: a new user's checklist opens by itself,
// the editor holds its save while a picture uploads and creates the profile,
// the row turns done on the next change; People lists both own identities
// with their invitations, devices and sorted contacts, answers invitations
// and hands the user over to the Sorv dashboard.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call, type FakeBackend } from '../support/fake-backend';
import { openHarness, recordToasts } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const plain = (v: any): any =>
  v instanceof Uint8Array ? Buffer.from(v).toString('hex') : Array.isArray(v) ? v.map(plain) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v;

const ME = 0x11;
const WORK = 0x22;
const THIS_HOST = 9;
const emma = { uid: bytes(0x31), name: 'emma' };
const etienne = { uid: bytes(0x32), name: 'Étienne' };
const frank = { uid: bytes(0x33), name: 'frank' };
const me = { uid: bytes(ME), name: 'Mia', privkey: new Uint8Array([1]), contacts: [frank.uid, emma.uid, etienne.uid], hosts: [{ hostId: bytes(THIS_HOST), name: 'laptop' }] };
const work = { uid: bytes(WORK), name: 'Work', privkey: new Uint8Array([1]), contacts: [], hosts: [] };
const invite = (fill: number, fields: Record<string, unknown> = {}) => ({
  hash: bytes(fill),
  luid: bytes(ME),
  uid: emma.uid,
  invitee: bytes(ME),
  context: bytes(0x70),
  contextType: 'discussion',
  contextName: 'Trip',
  status: 'pending',
  ...fields,
});
const RULES = { '*': 'uid' };

describe('getting started, the profile editor and People', () => {
  let fake: FakeBackend;
  let page: Page;
  let close: () => Promise<void>;
  let profile: Record<string, unknown> | null = null;

  beforeAll(async () => {
    fake = signedInBackend([me, work, emma, etienne, frank])
      // This device is also online as a peer of the user's other identity.
      .answer('peers.online', [{ luid: bytes(WORK), ruid: bytes(ME), rhid: bytes(THIS_HOST), rsid: bytes(8) }])
      .answer('schema.writeRules', RULES)
      .answer('schema.capabilities', {})
      .answer('admin.request', null)
      .method('profile.get', (call) => call.ack(plain((call.args as any[])[0]) === hex(ME) ? profile : null));
    ({ page, close } = await openHarness(fake, { viewport: { width: 1200, height: 800 } }));
    await recordToasts(page);
  });

  afterAll(async () => {
    await close?.();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const setView = (view: string) => page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
  const view = () => page.evaluate(() => (window as any).harness.state().view);
  const frames = (op: string) => fake.frames.filter((f) => f.op === op);
  /** Every toast the page showed since it loaded; success toasts go by themselves. */
  const toasts = () => page.evaluate(() => (window as any).shownToasts as string[]);
  const rows = () =>
    page.locator('.getting-started-step').evaluateAll((els) => els.map((e) => [e.getAttribute('data-testid'), (e as HTMLButtonElement).disabled]));

  it('opens the checklist for a new user and holds the profile save while a picture uploads', async () => {
    await expect.poll(view, { timeout: 20_000 }).toBe('getting-started');
    await expect
      .poll(rows)
      .toEqual([
        ['getting-started-profile', false],
        ['getting-started-contacts', true],
        ['getting-started-hosts', false],
        ['getting-started-discussion', false],
      ]);

    await testid('getting-started-profile').click();
    await testid('profile-edit').waitFor();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const ingest = fake.commands.get('files_ingest_bytes')!;
    fake.commands.set('files_ingest_bytes', async (inv) => {
      await held;
      return ingest(inv);
    });
    try {
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(['png'], 'me.png', { type: 'image/png' }));
        window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
      });
      await expect.poll(() => testid('profile-save-button').textContent()).toBe('Uploading...');
      expect(await testid('profile-save-button').isDisabled()).toBe(true);
      release();
      await expect.poll(() => testid('profile-save-button').textContent()).toBe('Save profile');
    } finally {
      release();
      fake.commands.set('files_ingest_bytes', ingest);
    }
    await testid('profile-status-input').fill('On holiday');
    fake.method('document.add', (call) => {
      profile = { hash: bytes(0x50), ...((call.args as any[])[2] as object) };
      call.ack(bytes(0x50));
    });
    await testid('profile-save-button').click();
    await testid('profile-edit').waitFor({ state: 'detached' });
    const [[owner, type, content]] = frames('document.add').map((f) => plain(f.args));
    expect([owner, type]).toEqual([hex(ME), 'profile']);
    const png = createHash('sha256').update('png').digest('hex');
    expect(content).toEqual({ uid: hex(ME), status: 'On holiday', image: { hash: png, type: 'image/png', name: 'me.png', size: 3 }, write: RULES, share: { self: true } });

    fake.emit('document.changed');
    await expect.poll(() => testid('getting-started-profile').isDisabled()).toBe(true);

    // The device step hands over to the dashboard and says so, as People does.
    await testid('getting-started-hosts').click();
    await expect.poll(toasts).toContain('Continue in Sorv to add a device');
    expect(plain(frames('admin.request').at(-1)!.args)).toEqual(['identity.join', { uid: hex(ME) }]);
    fake.method('admin.request', (call) => call.err(500, 'no dashboard'));
    try {
      await testid('getting-started-hosts').click();
      await testid('toast-error-dialog').waitFor();
      expect(await testid('toast-error-dialog').textContent()).toContain('Could not reach Sorv');
      await testid('toast-error-close').click();
    } finally {
      fake.answer('admin.request', null);
    }
    await testid('getting-started-dismiss').click();
    expect(await view()).toBe('discussion');
  });

  it('lists both own identities with their devices, invitations and sorted contacts', async () => {
    fake.answer('invite.list', [
      invite(1),
      invite(2, { luid: bytes(WORK), invitee: bytes(WORK), contextName: 'Budget', contextType: 'channel', uid: bytes(0xab) }),
      invite(3, { status: 'declined' }),
      invite(4, { uid: bytes(ME), invitee: frank.uid, contextName: 'Hike' }),
    ]);
    await setView('people');
    const section = (fill: number) => testid(`people-section-${hex(fill)}`);
    await section(WORK).waitFor();
    await expect.poll(() => section(ME).locator('[data-testid="identity-status"]').textContent()).toBe('On holiday');
    expect(await section(ME).locator('[data-testid="host-dot"]').getAttribute('title')).toBe('laptop — This device');
    expect(await section(ME).locator('[data-testid^="contact-"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')))).toEqual([
      'contact-emma',
      'contact-Étienne',
      'contact-frank',
    ]);
    expect(await section(ME).locator(`[data-testid="invite-item-${hex(1)}"] .people-invite-from`).textContent()).toBe('Discussion · from emma');
    expect(await section(WORK).locator(`[data-testid="invite-item-${hex(2)}"] .people-invite-from`).textContent()).toBe(`Channel · from ${'ab'.repeat(6)}...`);
    expect(await page.locator('[data-testid^="invite-item-"]').count()).toBe(2);
    expect(await section(ME).locator(`[data-testid="sent-invite-${hex(4)}"]`).textContent()).toBe('Hiketo frankpending');
    expect(await section(WORK).textContent()).toContain('No contacts yet. Sorv can look for people nearby or in the directory.');

    // Collapsed, the section keeps its invitation and hides its contacts.
    await section(ME).locator('[data-testid="identity-section-toggle"] .people-section-name').click();
    await expect.poll(() => section(ME).locator('[data-testid^="contact-"]').count()).toBe(0);
    expect(await section(ME).locator(`[data-testid="invite-item-${hex(1)}"]`).count()).toBe(1);
    await section(ME).locator('[data-testid="identity-section-toggle"] .people-section-name').click();
    await testid('contact-frank').press('Enter');
    await testid('user-card').waitFor();
  });

  it('accepts one invitation, fails to decline the other and keeps it, and asks Sorv for a device', async () => {
    let decline: Call | null = null;
    fake.answer('invite.accept', null).method('document.edit', (call) => void (decline = call));
    await testid(`invite-accept-${hex(1)}`).click();
    await testid(`invite-item-${hex(1)}`).waitFor({ state: 'detached' });
    await expect.poll(toasts).toContain('Joined "Trip"');
    expect(frames('invite.accept').map((f) => plain(f.args))).toEqual([[hex(ME), hex(1)]]);

    await testid(`invite-decline-${hex(2)}`).click();
    await expect.poll(() => decline !== null).toBe(true);
    expect(await testid(`invite-accept-${hex(2)}`).isDisabled()).toBe(true);
    decline!.err(403, 'not allowed');
    await testid('toast-error-dialog').waitFor();
    expect(await testid('toast-error-dialog').textContent()).toContain("Couldn't decline the invite: not allowed");
    await testid('toast-error-close').click();
    expect(await testid(`invite-accept-${hex(2)}`).isDisabled()).toBe(false);
    expect(plain(decline!.args)).toEqual([hex(WORK), { hash: hex(2) }, { $set: { status: 'declined' } }]);

    const said = async () => (await toasts()).filter((m) => m === 'Continue in Sorv to add a device').length;
    const before = await said();
    await testid(`people-add-device-${hex(WORK)}`).click();
    await expect.poll(said).toBe(before + 1);
    expect(plain(frames('admin.request').at(-1)!.args)).toEqual(['identity.join', { uid: hex(WORK) }]);
  });
});
