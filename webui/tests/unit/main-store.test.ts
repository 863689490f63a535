// The main store against the fake backend: the start-up frames, the
// operations and how each backend signal changes the record.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, type Call, type Frame } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { Identifier } from '../../src/rpc/identifier';
import { createMainStore, derivePeers, watchIdentityRequest, watchProgram, type MainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';

let fake: FakeBackend;
let store: MainStore;
const stops: (() => void)[] = [];

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => Identifier.from(bytes(fill)).toString();
const OWN = 1;
const me = { uid: bytes(OWN), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const peer = (luid: number, ruid: number, rhid: number, rsid: number) => ({ luid: bytes(luid), ruid: bytes(ruid), rhid: bytes(rhid), rsid: bytes(rsid) });

/** Lets queued channel messages and command answers run. */
const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};

const ops = () => fake.frames.filter((f) => typeof f.op === 'string').map((f) => f.op);
const framesOf = (op: string): Frame[] => fake.frames.filter((f) => f.op === op);

/** A backend that answers the start-up as an approved app with an identity. */
function answerStartUp(identities: unknown[] = [me]): void {
  fake
    .answer('locale.set', null)
    .answer('core.status', { connected: true, login: 'normal' })
    .answer('identity.list', identities)
    .answer('host.get', { hid: bytes(9) })
    .answer('sync.stopped', [])
    .answer('transfer.list', {})
    .answer('peers.online', [])
    .answer('peer.self', { hid: bytes(9), sid: bytes(10) })
    .answer('admin.request', true);
}

async function connected(): Promise<void> {
  await store.getState().connect();
  await fake.until(() => store.getState().ready && store.getState().identityLoaded && framesOf('peer.self').length === 1);
  await settle();
}

beforeEach(() => {
  fake = new FakeBackend();
  useTransport(fake.transport());
  localStorage.clear();
  store = createMainStore();
});

afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  store.getState().rpc?.destroy();
  useTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('sends its frames in the fixed order with ids 1 to 9 and becomes ready on ["ok"]', async () => {
    answerStartUp();
    await connected();
    expect(fake.frames.map((f) => [f.op, f.id])).toEqual([
      ['locale.set', 1],
      ['signals', 2],
      ['core.status', 3],
      ['identity.list', 4],
      ['host.get', 5],
      ['sync.stopped', 6],
      ['transfer.list', 7],
      ['peers.online', 8],
      ['peer.self', 9],
    ]);
    const s = store.getState();
    expect(s.ready).toBe(true);
    expect(s.connecting).toBe(false);
    expect(s.identity?.name).toBe('Me');
    expect(Object.keys(s.contactMap)).toEqual([hex(OWN)]);
    expect(s.localHid).toBe(hex(9));
    expect(s.selfPeer).toEqual({ rhid: hex(9), rsid: hex(10) });
  });

  it('sends nothing for a second connect, while connecting or once ready', async () => {
    answerStartUp();
    const first = store.getState().connect();
    await store.getState().connect();
    await first;
    await fake.until(() => store.getState().ready);
    await settle();
    const sent = fake.frames.length;
    await store.getState().connect();
    await settle();
    expect(fake.frames.length).toBe(sent);
    expect(fake.invocations.filter((i) => i.cmd === 'rpc_init')).toHaveLength(1);
  });

  it('stays on the splash when rpc_init fails, and logs why', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.commands.set('rpc_init', () => {
      throw 'no window';
    });
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ ready: false, connecting: false, rpc: null });
    expect(error).toHaveBeenCalledWith('Failed to connect:', 'no window');
  });

  it('asks the dashboard for an identity once ready when the list is empty', async () => {
    answerStartUp([]);
    stops.push(watchIdentityRequest(store));
    await connected();
    await fake.until(() => framesOf('admin.request').length === 1);
    expect(store.getState()).toMatchObject({ identityLoaded: true, identity: null, ready: true });
    expect(framesOf('admin.request')[0].args).toEqual(['identity', { contacts: 'all' }]);
  });

  it('does not ask for an identity when the list has one', async () => {
    answerStartUp();
    stops.push(watchIdentityRequest(store));
    await connected();
    expect(framesOf('admin.request')).toHaveLength(0);
  });

  it('keeps localHid and selfPeer when their requests fail, and empties the peers when peers.online fails', async () => {
    answerStartUp();
    await connected();
    fake.emit('peer.online', peer(OWN, 2, 3, 4));
    await fake.until(() => Object.keys(store.getState().onlinePeers).length === 1);
    fake.method('host.get', (c) => c.err(500, 'down')).method('peers.online', (c) => c.err(500, 'down')).method('peer.self', (c) => c.err(500, 'down'));
    await store.getState().updateOnlinePeers();
    const s = store.getState();
    expect(s.onlinePeers).toEqual({});
    expect(s.onlineStatus).toEqual({});
    expect(s.localHid).toBe(hex(9));
    expect(s.selfPeer).toEqual({ rhid: hex(9), rsid: hex(10) });
  });
});

describe('signals', () => {
  beforeEach(async () => {
    answerStartUp();
    await connected();
  });

  it('moves document.lastUpdate forward on "document.changed"', async () => {
    const before = store.getState().document.lastUpdate;
    expect(before).toBe(0);
    fake.emit('document.changed');
    await fake.until(() => store.getState().document.lastUpdate > 0);
    expect(store.getState().document.lastUpdate).toBeLessThanOrEqual(Date.now());
  });

  it('merges "download.start" and "download.progress" of one hash into one record', async () => {
    fake.emit('download.start', { hash: 'ab'.repeat(32), status: 'active' });
    fake.emit('download.progress', { hash: 'ab'.repeat(32), progress: 0.5 });
    await fake.until(() => store.getState().transfer.download.active['ab'.repeat(32)]?.progress === 0.5);
    expect(store.getState().transfer.download.active).toEqual({ ['ab'.repeat(32)]: { hash: 'ab'.repeat(32), status: 'active', progress: 0.5 } });
  });

  it('enters "upload.progress" under the hash and peer key, and ignores one without all peer ids', async () => {
    fake.emit('upload.progress', { hash: 'cd'.repeat(32), luid: bytes(OWN), ruid: bytes(2), rhid: bytes(3), sent: 5, done: false });
    fake.emit('upload.progress', { hash: 'cd'.repeat(32), ...peer(OWN, 2, 3, 4), sent: 5, total: 10, done: 1 });
    await fake.until(() => Object.keys(store.getState().transfer.upload.active).length === 1);
    expect(store.getState().transfer.upload.active['cd'.repeat(32)]).toEqual({
      [`${hex(OWN)}>${hex(2)}@${hex(3)}/${hex(4)}`]: { luid: hex(OWN), ruid: hex(2), rhid: hex(3), rsid: hex(4), sent: 5, total: 10, done: true },
    });
  });

  const peerCases: [string, () => void, Record<string, true>, string[]][] = [
    ['a record without rsid changes nothing', () => fake.emit('peer.online', { luid: bytes(OWN), ruid: bytes(2), rhid: bytes(3) }), {}, []],
    [
      'the own luid is not marked online, the remote uid is',
      () => fake.emit('peer.online', peer(OWN, 2, 3, 4)),
      { [hex(2)]: true },
      [hex(3)],
    ],
    [
      'another own identity seen through a peer is marked online',
      () => fake.emit('peer.online', peer(5, 2, 3, 4)),
      { [hex(2)]: true, [hex(5)]: true },
      [hex(3)],
    ],
    [
      '"peer.offline" removes what "peer.online" entered',
      () => {
        fake.emit('peer.online', peer(OWN, 2, 3, 4));
        fake.emit('peer.offline', peer(OWN, 2, 3, 4));
      },
      {},
      [],
    ],
  ];
  it.each(peerCases)('peers: %s', async (_name, act, status, hosts) => {
    act();
    fake.emit('document.changed');
    await fake.until(() => store.getState().document.lastUpdate > 0);
    expect(store.getState().onlineStatus).toEqual(status);
    expect([...store.getState().peerHosts]).toEqual(hosts);
  });

  it('re-reads only the core status on "core.connected" while the core is down', async () => {
    fake.answer('core.status', { connected: false, login: 'normal' });
    const before = ops().length;
    fake.emit('core.connected', true);
    await fake.until(() => !store.getState().coreConnected);
    await settle();
    expect(ops().slice(before)).toEqual(['core.status']);
  });

  it('re-reads status, identities, peers and transfers on "core.connected" when the core is up', async () => {
    const before = ops().length;
    fake.emit('core.connected', true);
    await fake.until(() => ops().length - before === 6);
    expect(ops().slice(before)).toEqual(['core.status', 'identity.list', 'host.get', 'transfer.list', 'peers.online', 'peer.self']);
  });

  it('reads the login and its reason on "core.login"', async () => {
    fake.answer('core.status', { connected: false, login: 'denied', reason: 'not today' });
    fake.emit('core.login');
    await fake.until(() => store.getState().coreLogin === 'denied');
    expect(store.getState()).toMatchObject({ coreConnected: false, coreLoginReason: 'not today' });
  });

  it('reads a failing core.status as disconnected with the login normal', async () => {
    fake.method('core.status', (c) => c.err(500, 'boom'));
    expect(await store.getState().updateCoreStatus()).toBe(false);
    expect(store.getState()).toMatchObject({ coreConnected: false, coreLogin: 'normal', coreLoginReason: null });
  });

  it('opens the discussion of "notification.open" only when it names a hash', async () => {
    useViewStore.getState().setView('people');
    fake.emit('notification.open', {});
    fake.emit('notification.open', { other: 1 });
    fake.emit('document.changed');
    await fake.until(() => store.getState().document.lastUpdate > 0);
    expect(store.getState().openDiscussion).toBeNull();
    expect(useViewStore.getState().view).toBe('people');

    fake.emit('notification.open', { hash: bytes(7) });
    await fake.until(() => store.getState().openDiscussion !== null);
    expect(store.getState().openDiscussion?.toString()).toBe(hex(7));
    expect(useViewStore.getState().view).toBe('discussion');
  });

  it('replaces the stopped syncs with a list and ignores anything else', async () => {
    fake.emit('sync.stopped', [{ uid: bytes(2) }]);
    await fake.until(() => store.getState().syncStops.length === 1);
    fake.emit('sync.stopped', { not: 'a list' });
    fake.emit('document.changed');
    await fake.until(() => store.getState().document.lastUpdate > 0);
    expect(store.getState().syncStops).toHaveLength(1);
  });

  it('reloads the identities on "identity"', async () => {
    const friend = { uid: bytes(2), name: 'Friend' };
    fake.answer('identity.list', [me, friend]);
    fake.emit('identity');
    await fake.until(() => store.getState().contacts.length === 2);
    expect(Object.keys(store.getState().contactMap).sort()).toEqual([hex(OWN), hex(2)].sort());
  });

  it('hands backup and gate signals to their channels', async () => {
    const { backupEvents, gateEvents } = await import('../../src/store/main-store');
    const seen: [string, unknown][] = [];
    const on = (target: EventTarget, type: string) => {
      const l = (e: Event) => seen.push([type, (e as CustomEvent).detail]);
      target.addEventListener(type, l);
      stops.push(() => target.removeEventListener(type, l));
    };
    on(backupEvents, 'progress');
    on(backupEvents, 'files-done');
    on(gateEvents, 'ask');
    fake.emit('backup.progress', { op: 'export', done: 1 });
    fake.emit('backup.restore.files', { restored: 2 });
    fake.emit('gate.ask');
    fake.emit('gate.ask', { app: 'x' });
    await fake.until(() => seen.length === 3);
    await settle();
    expect(seen).toEqual([
      ['progress', { op: 'export', done: 1 }],
      ['files-done', { restored: 2 }],
      ['ask', { app: 'x' }],
    ]);
  });

  it('notes the subscription state and each signal for diagnostics', async () => {
    const g = globalThis as unknown as { signalSubscriptionStatus: string; receivedSignals: { message: string }[] };
    expect(g.signalSubscriptionStatus).toBe('connected');
    fake.emit('document.changed');
    fake.emit('peer.offline', peer(OWN, 2, 3, 4));
    await fake.until(() => g.receivedSignals.length === 2);
    expect(g.receivedSignals.map((r) => r.message)).toEqual(['Signal: document.changed no data', 'Signal: peer.offline with data']);
  });

  it('keeps only the latest signals for diagnostics', async () => {
    const { RECEIVED_SIGNALS_KEPT } = await import('../../src/store/main-store');
    const g = globalThis as unknown as { receivedSignals: { message: string }[] };
    const sent = RECEIVED_SIGNALS_KEPT + 3;
    for (let i = 0; i < sent; i++) fake.emit(`test.signal.${i}`);
    await fake.until(() => g.receivedSignals.at(-1)?.message === `Signal: test.signal.${sent - 1} no data`);
    expect(g.receivedSignals.length).toBe(RECEIVED_SIGNALS_KEPT);
    expect(g.receivedSignals[0].message).toBe('Signal: test.signal.3 no data');
  });
});

describe('operations', () => {
  beforeEach(async () => {
    answerStartUp();
    await connected();
  });

  it('transfer.add sends the hashes and priority and reports a failure as false', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.answer('transfer.add', true);
    expect(await store.getState().transfer.add([bytes(3)])).toBe(true);
    expect(framesOf('transfer.add')[0].args).toEqual([[bytes(3)], 0]);
    fake.method('transfer.add', (c: Call) => c.err(400, 'expected [hash|hashes, priority?]'));
    expect(await store.getState().transfer.add([bytes(3)], 5)).toBe(false);
    expect(error).toHaveBeenCalledWith('Failed to add transfers:', { code: 400, msg: 'expected [hash|hashes, priority?]' });
  });

  it('transfer.list replaces the downloads and keeps them on an error', async () => {
    fake.answer('transfer.list', { aa: { status: 'queued' } });
    await store.getState().transfer.list();
    expect(store.getState().transfer.download.active).toEqual({ aa: { status: 'queued' } });
    fake.method('transfer.list', (c) => c.err(500, 'x'));
    await store.getState().transfer.list();
    expect(store.getState().transfer.download.active).toEqual({ aa: { status: 'queued' } });
  });

  describe('a transfer.list answer older than a download signal', () => {
    const A = 'aa'.repeat(32);
    const B = 'bb'.repeat(32);
    let held: Call[];
    beforeEach(() => {
      held = [];
      fake.method('transfer.list', (c) => void held.push(c));
    });
    const downloads = () => store.getState().transfer.download.active;

    it('keeps what a signal after the question changed, and takes the rest', async () => {
      store.setState((s) => ({ transfer: { ...s.transfer, download: { ...s.transfer.download, active: {} } } }));
      const listed = store.getState().transfer.list();
      await fake.until(() => held.length === 1);
      fake.emit('download.complete', { hash: A, status: 'completed', progress: 1 });
      await fake.until(() => downloads()[A]?.status === 'completed');
      held[0].ack({ [A]: { status: 'active', progress: 0.4 }, [B]: { status: 'queued' } });
      await listed;
      expect(downloads()).toEqual({ [A]: { hash: A, status: 'completed', progress: 1 }, [B]: { status: 'queued' } });

      // A list asked after that signal covers it.
      const next = store.getState().transfer.list();
      await fake.until(() => held.length === 2);
      held[1].ack({ [A]: { status: 'completed', progress: 1, size: 9 } });
      await next;
      expect(downloads()).toEqual({ [A]: { status: 'completed', progress: 1, size: 9 } });
    });

    it('drops an answer that comes after the answer to a later question', async () => {
      const first = store.getState().transfer.list();
      const second = store.getState().transfer.list();
      await fake.until(() => held.length === 2);
      held[1].ack({ [A]: { status: 'completed' } });
      await second;
      held[0].ack({ [A]: { status: 'queued' }, [B]: { status: 'queued' } });
      await first;
      expect(downloads()).toEqual({ [A]: { status: 'completed' } });
    });
  });

  it('requestHelp asks the dashboard for the own uid, and fails without an answer or identity', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await store.getState().requestHelp('identity.manage')).toBe(true);
    expect(framesOf('admin.request').at(-1)?.args).toEqual(['identity.manage', { uid: bytes(OWN) }]);
    fake.method('admin.request', (c) => c.err(503, 'core unreachable'));
    expect(await store.getState().requestHelp('identity.contact', Identifier.from(bytes(2)))).toBe(false);
    store.setState({ identity: null });
    const sent = fake.frames.length;
    expect(await store.getState().requestHelp('identity.join')).toBe(false);
    expect(fake.frames.length).toBe(sent);
  });
});

describe('derived peer fields', () => {
  it('marks every remote uid and host once', () => {
    const p = { luid: 'a', ruid: 'b', rhid: 'h', rsid: 's' };
    const q = { luid: 'a', ruid: 'c', rhid: 'h', rsid: 't' };
    expect(derivePeers({ x: p, y: q }, 'a')).toEqual({ onlineStatus: { b: true, c: true }, peerHosts: new Set(['h']) });
  });
});

describe('the program gone', () => {
  it('drops the service when the shell says so, and sends nothing more, not even a new start', async () => {
    answerStartUp();
    stops.push(watchProgram(store));
    await connected();
    const rpc = store.getState().rpc!;
    fake.closeShell();
    expect(store.getState()).toMatchObject({ quorinStopped: true, rpc: null, connecting: false });
    expect(rpc.destroyed).toBe(true);
    const sent = fake.frames.length;
    await store.getState().connect();
    await settle();
    expect(fake.frames.length).toBe(sent);
    expect(store.getState().rpc).toBeNull();
  });
});
