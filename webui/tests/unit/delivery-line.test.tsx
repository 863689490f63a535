// The delivery line under one's own message, with the clock and the main
// store's upload signals and peers faked: when it shows at all, what it says
// as peers fetch or always-on devices come to hold the files, when it asks the
// holders again, and which answers it drops.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { Mounted } from '../support/mounted';
import type { Call } from '../support/fake-backend';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore, type UploadProgress } from '../../src/store/main-store';
import type { IdentityRecord } from '../../src/features/identities/api';
import { isPendingDelivery, markPendingDelivery } from '../../src/files/pending-delivery';
import { DeliveryLine, HELD_BY_POLL_MS } from '../../src/message-window/delivery-line';
import { deliveryState, peerProgress } from '../../src/message-window/delivery';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const hex = (fill: number) => toHex(id(fill));
const ME = id(0x11);
const BOB = id(0x22);
const BOX = id(0x33);
const F1 = hex(0xf1);
const F2 = hex(0xf2);
const HOUR = 3_600_000;
const START = 1_800_000_000_000;

// Bob's laptop, and two always-on boxes of one user.
const BOB_LAPTOP = { ruid: hex(0x22), rhid: hex(0xb1), rsid: hex(0xb2) };
const anchor = (n: number) => ({ uid: BOX, hid: id(0xa0 + n), sid: id(0xc0 + n) });
const anchorPeer = (n: number) => ({ ruid: hex(0x33), rhid: hex(0xa0 + n), rsid: hex(0xc0 + n) });
const contacts: IdentityRecord[] = [
  { uid: ME, name: 'Me', privkey: {} },
  { uid: BOB, name: 'Bob', hosts: [{ hostId: id(0xb1), name: 'Bob laptop' }] },
  { uid: BOX, name: 'Boxes', hosts: [{ host_id: id(0xa1), name: 'Box one' }, { hostId: id(0xa2), name: 'Box two' }] },
];

let page: Mounted;
let fileCalls: Call[];
let heldCalls: Call[];

beforeEach(async () => {
  localStorage.clear();
  page = await new Mounted().start();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(START);
  useMainStore.setState({
    identity: contacts[0],
    contacts,
    contactMap: Object.fromEntries(contacts.map((c) => [toHex(c.uid), c])),
    onlinePeers: {},
    selfPeer: { rhid: hex(0x09), rsid: hex(0x08) },
  });
  useMainStore.setState((s) => ({ transfer: { ...s.transfer, upload: { ...s.transfer.upload, active: {} } } }));
  fileCalls = [];
  heldCalls = [];
  page.fake.method('file', (call) => void fileCalls.push(call)).method('files.heldBy', (call) => void heldCalls.push(call));
});
afterEach(async () => {
  vi.useRealTimers();
  await page.stop();
  useMainStore.setState({ identity: null, contacts: [], contactMap: {}, onlinePeers: {}, selfPeer: null });
  localStorage.clear();
});

/** Lets answers, effects and due timers run until `pred` holds; a bounded number of rounds, no clock. */
async function until(pred: () => boolean): Promise<void> {
  for (let round = 0; round < 200; round++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    if (pred()) return;
  }
  throw new Error('delivery line: condition not reached');
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function progress(peer: { ruid: string; rhid: string; rsid: string }, hash: string, sent: number, total: number, done = false): void {
  act(() => useMainStore.getState().transfer.upload.event({ luid: toHex(ME), ...peer, hash, sent, total, done }));
}

const line = () => page.q('.delivery-line');
const said = () => [line()?.getAttribute('data-testid') ?? null, line()?.textContent ?? null];
const answerSizes = (size: number) => fileCalls.forEach((c) => c.ack({ size }));

describe('when the line shows', () => {
  it.each([
    ['files sent over a day ago', () => (vi.setSystemTime(START - 25 * HOUR), markPendingDelivery(F1), vi.setSystemTime(START))],
    ['files already delivered', () => undefined],
  ])('shows nothing and asks nothing for %s', async (_, mark) => {
    mark();
    await page.render(<DeliveryLine hashes={[F1]} anchors={[anchor(1)]} />);
    await advance(3 * HELD_BY_POLL_MS);
    expect([line(), page.calls('file').length, page.calls('files.heldBy').length]).toEqual([null, 0, 0]);
  });
});

describe('without always-on devices', () => {
  it('waits for a peer, shows its progress, then names the device that fetched and clears the marks', async () => {
    markPendingDelivery(F1);
    await page.render(<DeliveryLine hashes={[F1]} />);
    await until(() => fileCalls.length === 1);
    expect(said()).toEqual(['delivery-waiting', 'Not fetched yet — keep Quorin open']);
    await act(async () => answerSizes(1000));
    progress(BOB_LAPTOP, F1, 400, 1000);
    await until(() => said()[0] === 'delivery-sending');
    expect(said()[1]).toBe('Sending… 40%');
    progress(BOB_LAPTOP, F1, 1000, 1000, true);
    await until(() => said()[0] === 'delivery-fetched');
    expect(said()[1]).toBe('Fetched by Bob laptop');
    expect(isPendingDelivery(F1)).toBe(false);
    expect(page.calls('files.heldBy')).toHaveLength(0);
    expect(toHex((page.calls('file')[0].args as [Uint8Array])[0])).toBe(F1);
  });

  it('drops a size that comes back for files the line no longer shows', async () => {
    markPendingDelivery(F1);
    markPendingDelivery(F2);
    const show = (hashes: string[]) => page.render(<DeliveryLine hashes={hashes} />);
    await show([F1]);
    await until(() => fileCalls.length === 1);
    await show([F2]);
    await show([F1]);
    await until(() => fileCalls.length === 3);
    progress(BOB_LAPTOP, F1, 50, 100);
    await until(() => said()[1] === 'Sending… 50%');
    // The first answer belongs to a request of an earlier showing.
    await act(async () => fileCalls[0].ack({ size: 1000 }));
    await advance(0);
    expect(said()[1]).toBe('Sending… 50%');
    await act(async () => fileCalls[2].ack({ size: 200 }));
    await until(() => said()[1] === 'Sending… 25%');
  });
});

describe('with always-on devices', () => {
  const holders = (second: { online: boolean; held?: string[] }) => [
    { uid: BOX, hid: id(0xa1), sid: id(0xc1), online: false },
    { uid: BOX, hid: id(0xa2), sid: id(0xc2), ...second },
  ];

  it('waits for the first online device, shows its progress, then says it is safe', async () => {
    markPendingDelivery(F1);
    await page.render(<DeliveryLine hashes={[F1]} anchors={[anchor(1), anchor(2)]} />);
    await until(() => heldCalls.length === 1);
    const [hashes, devices] = heldCalls[0].args as [string[], { uid: Uint8Array }[]];
    expect([hashes, devices.map((d) => toHex(d.uid))]).toEqual([[F1], [toHex(BOX), toHex(BOX)]]);
    expect(said()).toEqual(['delivery-waiting', 'Always-on devices offline — keep Quorin open']);
    await act(async () => heldCalls[0].ack(holders({ online: true, held: [] })));
    await until(() => said()[1] === 'Waiting for Box two — keep Quorin open');
    expect(said()[0]).toBe('delivery-waiting');

    await act(async () => answerSizes(1000));
    progress(anchorPeer(2), F1, 500, 1000);
    await until(() => said()[0] === 'delivery-sending');
    expect(said()[1]).toBe('Sending to Box two… 50%');

    // The finished upload asks the holders again at once.
    progress(anchorPeer(2), F1, 1000, 1000, true);
    await until(() => heldCalls.length === 2);
    await act(async () => heldCalls[1].ack(holders({ online: true, held: [F1] })));
    await until(() => said()[0] === 'delivery-safe');
    expect(said()[1]).toBe('Safe to leave');
    expect(isPendingDelivery(F1)).toBe(false);
    await advance(3 * HELD_BY_POLL_MS);
    expect(heldCalls).toHaveLength(2);
  });

  it('takes who is online from the peers until the holders answer', async () => {
    markPendingDelivery(F1);
    useMainStore.setState({ onlinePeers: { one: { luid: toHex(ME), ...anchorPeer(1) } } });
    await page.render(<DeliveryLine hashes={[F1]} anchors={[anchor(1), anchor(2)]} />);
    await until(() => heldCalls.length === 1);
    expect(said()[1]).toBe('Waiting for Box one — keep Quorin open');
    await act(async () => heldCalls[0].ack(holders({ online: false })));
    await until(() => said()[1] === 'Always-on devices offline — keep Quorin open');
  });

  it('is safe at once when this device is one of them', async () => {
    markPendingDelivery(F1);
    const self = { uid: ME, hid: id(0x09), sid: id(0x08) };
    await page.render(<DeliveryLine hashes={[F1]} anchors={[anchor(1), self]} />);
    await until(() => said()[0] === 'delivery-safe');
    await advance(HELD_BY_POLL_MS);
    expect(page.calls('files.heldBy')).toHaveLength(0);
  });

  it('asks again 5,000 ms after each answer, never while one is open, and stops when gone', async () => {
    markPendingDelivery(F1);
    await page.render(<DeliveryLine hashes={[F1]} anchors={[anchor(1)]} />);
    await until(() => heldCalls.length === 1);
    await advance(4 * HELD_BY_POLL_MS);
    expect(heldCalls).toHaveLength(1);
    await act(async () => heldCalls[0].err(500, 'peer gone'));
    await advance(HELD_BY_POLL_MS - 1);
    expect(heldCalls).toHaveLength(1);
    await advance(1);
    await until(() => heldCalls.length === 2);
    await act(async () => heldCalls[1].ack([]));
    await page.render(<span />);
    await advance(3 * HELD_BY_POLL_MS);
    expect(heldCalls).toHaveLength(2);
  });
});

describe('progress per peer', () => {
  const up = (peer: typeof BOB_LAPTOP, sent: number, total: number, done = false): UploadProgress => ({ luid: toHex(ME), ...peer, sent, total, done });
  const key = (peer: typeof BOB_LAPTOP) => `${peer.rhid}`;
  const cases: { name: string; sizes: Record<string, number>; uploads: Record<string, Record<string, UploadProgress>>; percent: number[]; finished: boolean[] }[] = [
    {
      name: 'known sizes weigh the files, a done file counts whole',
      sizes: { [F1]: 300, [F2]: 100 },
      uploads: { [F1]: { [key(BOB_LAPTOP)]: up(BOB_LAPTOP, 10, 300, true) }, [F2]: { [key(BOB_LAPTOP)]: up(BOB_LAPTOP, 50, 100) } },
      percent: [88],
      finished: [false],
    },
    {
      name: "without a size the peer's total stands in, and sent never counts beyond it",
      sizes: {},
      uploads: { [F1]: { [key(BOB_LAPTOP)]: up(BOB_LAPTOP, 900, 100) } },
      percent: [100],
      finished: [false],
    },
    {
      name: 'nothing known gives 0, peers in the order they reported',
      sizes: {},
      uploads: { [F2]: { [key(anchorPeer(1))]: up(anchorPeer(1), 0, 0), [key(BOB_LAPTOP)]: up(BOB_LAPTOP, 0, 0, true) } },
      percent: [0, 0],
      finished: [false, false],
    },
  ];
  it.each(cases)('$name', ({ sizes, uploads, percent, finished }) => {
    const peers = peerProgress([F1, F2], uploads, sizes);
    expect([peers.map((p) => p.percent), peers.map((p) => p.finished)]).toEqual([percent, finished]);
  });

  it('reports the first fetching peer and every finished one', () => {
    const uploads = { [F1]: { a: up(anchorPeer(1), 10, 100, true), b: up(BOB_LAPTOP, 30, 100) } };
    const input = { hashes: [F1], anchors: [], holders: null, self: null, onlinePeers: {} };
    expect(deliveryState({ ...input, peers: peerProgress([F1], uploads, {}) })).toMatchObject({ kind: 'fetched', devices: [{ rhid: hex(0xa1) }] });
    const fetching = { [F1]: { b: up(BOB_LAPTOP, 30, 100) } };
    expect(deliveryState({ ...input, peers: peerProgress([F1], fetching, {}) })).toEqual({ kind: 'sending', percent: 30 });
  });
});
