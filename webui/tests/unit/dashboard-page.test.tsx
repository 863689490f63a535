// The dashboard's page mounted under jsdom with its API module replaced:
// which section and which app request a window starts on. The program opens
// a window when an app asks for the user, often a new one, so a page that
// loads with requests waiting must start on the latest of them; a request
// that arrives while it loads wins over what the first read found, and one
// answered in another window goes from this one too.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { AdminRequest } from '../../src/dashboard/api';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fake = vi.hoisted(() => ({
  waiting: [] as unknown[],
  // Holds back the first read of the apps' requests until released.
  gate: null as Promise<void> | null,
  signal: null as ((name: string, data: unknown) => void) | null,
  answered: [] as unknown[][],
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
      identityList: none,
      requestList: none,
      nearbyList: none,
      appPending: none,
      appList: none,
      contactList: none,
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
  Object.assign(fake, { waiting: [], gate: null, signal: null, answered: [] });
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
