// The dashboard's page mounted under jsdom with its API module replaced:
// which section and which app request a window starts on. The program opens
// a window when an app asks for the user, often a new one, so a page that
// loads with requests waiting must start on the latest of them; a request
// that arrives while it loads wins over what the first read found, and one
// answered in another window goes from this one too. Then what the user
// meets on the way: people nearby once each, fields that say what they are
// for, the page's own file choosers, and a refusal said with its reason.
import '../support/jsdom-blob';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { AdminRequest, AppEntry, Contact, Identity, NearbyPeer } from '../../src/dashboard/api';
import { encode } from '../../src/rpc/cbor';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fake = vi.hoisted(() => ({
  waiting: [] as unknown[],
  // Holds back the first read of the apps' requests until released.
  gate: null as Promise<void> | null,
  signal: null as ((name: string, data: unknown) => void) | null,
  answered: [] as unknown[][],
  identities: [] as unknown[],
  contacts: [] as unknown[],
  nearby: [] as unknown[],
  apps: [] as unknown[],
  granted: true,
  sent: [] as unknown[][],
}));

vi.mock('../../src/dashboard/api', async (original) => {
  const real = await original<typeof import('../../src/dashboard/api')>();
  const none = async () => [];
  return {
    ...real,
    onSignal: async (handler: (name: string, data: unknown) => void) => {
      fake.signal = handler;
      return () => { fake.signal = null; };
    },
    api: {
      hostGet: async () => ({ hid: new Uint8Array(32), port: 1 }),
      identityList: async () => fake.identities,
      requestList: none,
      nearbyList: async () => fake.nearby,
      appPending: none,
      appList: async () => fake.apps,
      contactList: async () => fake.contacts,
      appGetContacts: async () => ({ mode: 'none', contacts: [] }),
      appGrant: async () => fake.granted,
      requestSend: async (...args: unknown[]) => {
        fake.sent.push(args);
        return true;
      },
      contactImport: async () => ({}),
      // What the core holds when asked, answered once the gate opens.
      adminRequests: async () => {
        const waiting = fake.waiting;
        if (fake.gate) await fake.gate;
        return waiting;
      },
      adminRespond: async (...args: unknown[]) => {
        fake.answered.push(args);
        return true;
      },
    },
  };
});

const { Dashboard } = await import('../../src/dashboard/dashboard');

const request = (id: number, requestType: string): AdminRequest =>
  ({ id, appId: new Uint8Array(32).fill(7), requestType, appName: 'Quorin' });

let root: Root | null = null;
const container = document.createElement('div');
document.body.appendChild(container);

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  Object.assign(fake, { waiting: [], gate: null, signal: null, answered: [], identities: [], contacts: [], nearby: [],
    apps: [], granted: true, sent: [] });
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const q = (testid: string) => container.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const activeTab = () => container.querySelector('nav button.active')?.getAttribute('data-testid');

async function open(): Promise<void> {
  root = createRoot(container);
  await act(async () => root?.render(<Dashboard />));
  await settle();
}

describe('the window the dashboard opens', () => {
  it.each([
    { name: 'nothing waiting', waiting: [], tab: 'dashboard-tab-device', active: null },
    { name: 'one request', waiting: [request(4, 'identity.join')], tab: 'dashboard-tab-device',
      active: 'Quorin asked for this (identity.join).' },
    { name: 'the latest of several', waiting: [request(1, 'identity'), request(2, 'identity.contact')],
      tab: 'dashboard-tab-people', active: 'Quorin asked for this (identity.contact).' },
    { name: 'a kind of its own', waiting: [request(3, 'something.else')], tab: 'dashboard-tab-requests',
      active: 'Quorin asked for this (something.else).' },
  ])('starts on $name', async ({ waiting, tab, active }) => {
    fake.waiting = waiting;
    await open();
    expect(activeTab()).toBe(tab);
    expect(q('dashboard-active-request')?.querySelector('span')?.textContent ?? null).toBe(active);
  });

  it('answers the request it started on when the user is done', async () => {
    fake.waiting = [request(1, 'identity'), request(2, 'identity.contact')];
    await open();
    await act(async () => q('dashboard-request-done')?.click());
    await settle();
    expect(fake.answered).toEqual([[2, true, undefined]]);
    expect(q('dashboard-active-request')).toBeNull();
  });

  it('lets go of a request another window answered, once a later read no longer finds it', async () => {
    fake.waiting = [request(5, 'identity.contact')];
    await open();
    expect(q('dashboard-active-request')).not.toBeNull();
    fake.waiting = [];
    await act(async () => fake.signal?.('admin.answered', 5));
    await settle();
    expect(q('dashboard-active-request')).toBeNull();
    expect(fake.answered).toEqual([]);
  });

  it('keeps a request that arrives while it loads over what the first read finds', async () => {
    let release = () => {};
    fake.gate = new Promise<void>((r) => { release = r; });
    fake.waiting = [request(1, 'identity.join')];
    await open();
    // The core lists a request before it signals it.
    fake.waiting = [request(1, 'identity.join'), request(2, 'identity.contact')];
    await act(async () => fake.signal?.('admin.request', request(2, 'identity.contact')));
    fake.gate = null;
    await act(async () => release());
    await settle();
    expect(activeTab()).toBe('dashboard-tab-people');
    expect(q('dashboard-active-request')?.querySelector('span')?.textContent).toBe('Quorin asked for this (identity.contact).');
  });
});

const id = (n: number) => new Uint8Array(32).fill(n);
const me: Identity = { uid: id(1), name: 'Alice', privkey: true };
const announced = (uid: number, host: number, name: string): NearbyPeer =>
  ({ type: 'local', name, ruid: id(uid), rhid: id(100 + host), transports: [] });
// An identity document as the core exports it, reaching its owner at one address.
const documentOf = (uid: number, name: string) => btoa(String.fromCharCode(...encode({
  uid: id(uid), name, signers: [{ pubkey: id(50 + uid) }], hosts: [{ transports: ['sorv://10.0.0.9:37009'] }],
})));
const tab = (section: string) => act(async () => q(`dashboard-tab-${section}`)?.click());
const type = (testid: string, value: string) => act(async () => {
  const input = q(testid) as HTMLInputElement | HTMLTextAreaElement;
  const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!;
  set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
});
const message = () => q('dashboard-message');

describe('what the user meets', () => {
  it('lists each person nearby once, says who is a contact or oneself, and offers a request only to the others', async () => {
    fake.identities = [me];
    fake.contacts = [{ uid: id(2), name: 'Bob' } satisfies Contact];
    fake.nearby = [announced(2, 1, 'Bob'), { type: 'contactReq', name: 'Bob', ruid: id(2), rhid: id(101) },
      announced(3, 2, 'Carol'), announced(3, 3, 'Carol'), announced(1, 4, 'Alice')];
    await open();
    await tab('people');
    const rows = [...container.querySelectorAll<HTMLElement>('[data-testid="dashboard-nearby"] li')];
    expect(rows.map((r) => [r.dataset.testid, r.dataset.standing])).toEqual([
      ['dashboard-nearby-Bob', 'contact'], ['dashboard-nearby-Carol', 'stranger'], ['dashboard-nearby-Alice', 'you']]);
    expect(q('dashboard-nearby-contact-Bob')?.textContent).toBe(' (your contact)');
    expect(q('dashboard-nearby-request-Bob')).toBeNull();
    expect(q('dashboard-nearby-request-Alice')).toBeNull();
    expect(q('dashboard-nearby-request-Carol')).not.toBeNull();
    // Nobody asks to join: the card says so.
    expect(q('dashboard-join-requests')?.querySelector('p')?.textContent).toBe('No device is asking to join.');
  });

  it('names every field it asks to fill, where it can be seen', async () => {
    fake.identities = [me];
    await open();
    const labelOf = (testid: string) => q(testid)?.closest('label')?.querySelector('span')?.textContent;
    expect(labelOf('dashboard-host-name')).toBe('New device name');
    expect(labelOf('dashboard-new-identity')).toBe('Name of a new identity');
    expect(labelOf('dashboard-join-code')).toBe('Join code');
    expect(q('dashboard-join-code')?.getAttribute('placeholder')).toBe('six digits');
  });

  it('chooses files with its own button and names the file chosen', async () => {
    fake.identities = [me];
    await open();
    await tab('people');
    const input = q('dashboard-document-file') as HTMLInputElement;
    expect(input.hidden).toBe(true);
    expect(q('dashboard-document-file-choose')?.textContent).toBe('Choose a file…');
    expect(q('dashboard-document-file-name')).toBeNull();
    const file = new File([new Uint8Array([1, 2, 3])], 'bob.sorv-identity');
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    await settle();
    expect(q('dashboard-document-file-name')?.textContent).toBe('bob.sorv-identity');
    expect(q('dashboard-document-note')?.textContent).toBe('This is not an identity document, or it is too large.');
  });

  it('says why the core did not grant an identity to an app', async () => {
    fake.identities = [me];
    fake.apps = [{ ssid: id(7), name: 'Quorin', admin: false, denied: false, online: true, identities: [] } satisfies AppEntry];
    fake.granted = false;
    await open();
    await tab('apps');
    await act(async () => q('dashboard-app-grant-Alice')?.click());
    await settle();
    expect(message()?.getAttribute('role')).toBe('alert');
    expect(message()?.textContent).toBe('Sorv did not grant Alice to Quorin: the app is no longer known, or it already '
      + 'holds 8 identities, the most an app may hold.');
  });

  it('puts a refused join on the join, not on an older request still waiting, and says why wherever the user is', async () => {
    fake.identities = [me];
    await open();
    // A contact request parked at Bob's, waiting for his answer.
    await tab('people');
    await type('dashboard-document-text', documentOf(2, 'Bob'));
    await act(async () => q('dashboard-document-request')?.click());
    await settle();
    await act(async () => fake.signal?.('contactRequest.pending', null));
    await settle();
    expect(q('dashboard-sent-Bob')?.dataset.status).toBe('pending');
    // Then a join with a wrong code, refused at once.
    await tab('device');
    await type('dashboard-join-document', documentOf(9, 'Alice Main'));
    await type('dashboard-join-code', '123456');
    await act(async () => q('dashboard-join-send')?.click());
    await settle();
    expect(fake.sent).toHaveLength(2);
    await tab('people');
    await act(async () => fake.signal?.('contactRequest.rejected', null));
    await settle();
    const reason = 'Alice Main\'s device refused: the code is wrong or its join window is closed (five wrong codes close it)';
    expect(message()?.textContent).toBe(reason);
    expect(message()?.getAttribute('role')).toBe('alert');
    expect(q('dashboard-sent-Bob')?.dataset.status).toBe('pending');
    await tab('device');
    expect(q('dashboard-sent-Alice Main')?.dataset.status).toBe('rejected');
    expect(q('dashboard-sent-Alice Main')?.textContent).toBe(reason);
  });
});
