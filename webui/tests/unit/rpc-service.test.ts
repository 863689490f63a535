// The page's RPC client against the fake backend, through platform/shell's
// transport: ids, answers, streams, cancellation, destruction, bad frames and
// what the diagnostic logs may show.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, type Call } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { RpcService, rpcTexts } from '../../src/rpc/service';
import { Identifier } from '../../src/rpc/identifier';
import type { RequestContext } from '../../src/rpc/rpc-client';

let fake: FakeBackend;
let services: RpcService[];

beforeEach(() => {
  fake = new FakeBackend();
  services = [];
  useTransport(fake.transport());
  localStorage.clear();
});

afterEach(() => {
  for (const s of services) s.destroy();
  useTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

/** Lets every queued channel message and command answer run. */
const settle = () => new Promise((r) => setTimeout(r, 0));

function service(): RpcService {
  const s = new RpcService();
  services.push(s);
  return s;
}

async function connected(): Promise<RpcService> {
  const s = service();
  await s.connect();
  return s;
}

const filled = (n: number, start = 0) => new Uint8Array(n).map((_, i) => (start + i) & 0xff);

type Seen = { err: unknown; data: unknown; final: boolean; id: number };
function recorder(seen: Seen[]) {
  return function (this: RequestContext, err: unknown, data: unknown, final: boolean) {
    seen.push({ err, data, final, id: this.id });
  };
}

const rpcSends = () => fake.invocations.filter((i) => i.cmd === 'rpc_send').length;

/** Registers a method that keeps its call for the test to answer; `first` runs at once. */
function held(name: string, first?: (c: Call) => void): () => Call {
  let call: Call | undefined;
  fake.method(name, (c) => {
    call = c;
    first?.(c);
  });
  return () => {
    if (!call) throw new Error(`${name} has not been called`);
    return call;
  };
}

const cases: [string, () => Promise<void>][] = [
  [
    'each new service starts at id 1',
    async () => {
      fake.answer('core.status', { connected: true });
      const a = await connected();
      await a.request('core.status');
      await a.request('core.status');
      const b = await connected();
      expect(await b.request('core.status')).toEqual([null, { connected: true }]);
      expect(fake.frames.map((f) => f.id)).toEqual([1, 2, 1]);
    },
  ],
  [
    'a request before connect answers code 7 and writes nothing',
    async () => {
      const s = service();
      const want = { code: 7, msg: 'We are not connected yet.' };
      expect(await s.request('core.status')).toEqual([want, want]);
      const connecting = s.connect();
      expect(await s.request('core.status')).toEqual([want, want]);
      await connecting;
      expect(rpcSends()).toBe(0);
      expect(s.requestCallback('x', [], () => {})).toBe(1);
    },
  ],
  [
    'the not-connected text is the current language’s',
    async () => {
      vi.spyOn(rpcTexts, 'notConnected').mockReturnValue('Nicht verbunden.');
      expect((await service().request('x'))[0]).toEqual({ code: 7, msg: 'Nicht verbunden.' });
    },
  ],
  [
    'a request without a client has id 0',
    async () => {
      expect(service().requestCallback('x', [], () => {})).toBe(0);
    },
  ],
  [
    '32-byte values at any depth of an ack become identifiers, 31 and 64 bytes stay bytes',
    async () => {
      fake.answer('document.list', [{ hash: filled(32), parts: [[filled(32, 9)]], a: filled(31), b: filled(64) }]);
      const s = await connected();
      const [err, data] = (await s.request('document.list')) as [null, any[]]; // eslint-disable-line @typescript-eslint/no-explicit-any
      expect(err).toBeNull();
      expect(data[0].hash).toBeInstanceOf(Identifier);
      expect(data[0].hash.toString()).toBe(Buffer.from(filled(32)).toString('hex'));
      expect(data[0].parts[0][0]).toBeInstanceOf(Identifier);
      expect(data[0].a).toBeInstanceOf(Uint8Array);
      expect(data[0].a).toHaveLength(31);
      expect(data[0].b).toHaveLength(64);
    },
  ],
  [
    'an err stays untouched, as both halves of the pair',
    async () => {
      fake.method('identity.get', (call) => {
        fake.write({ err: call.id, data: { code: 400, msg: 'expected [uid: bytes]', uid: filled(32) } });
        fake.closeCall(call);
      });
      const s = await connected();
      const [err, data] = await s.request('identity.get');
      expect(err).toBe(data);
      expect(err).toEqual({ code: 400, msg: 'expected [uid: bytes]', uid: filled(32) });
      expect((err as { uid: unknown }).uid).not.toBeInstanceOf(Identifier);
    },
  ],
  [
    'an unknown method answers 300 with its name',
    async () => {
      const s = await connected();
      const want = { code: 300, msg: 'No method found: nope' };
      expect(await s.request('nope')).toEqual([want, want]);
    },
  ],
  [
    'fin alone resolves [null, null]',
    async () => {
      fake.method('stream.empty', (c) => c.fin());
      const s = await connected();
      expect(await s.request('stream.empty')).toEqual([null, null]);
    },
  ],
  [
    'a streaming method through request resolves with its first item; later ones change nothing',
    async () => {
      fake.method('stream', (c) => {
        c.sig(filled(32));
        c.sig('second');
        c.ack('last');
      });
      const s = await connected();
      const [err, data] = await s.request('stream');
      expect(err).toBeNull();
      expect(data).toBeInstanceOf(Identifier);
      await settle();
      expect(s.client!.pending).toBe(0);
    },
  ],
  ...(['fin', 'ack', 'err'] as const).map((end): [string, () => Promise<void>] => [
    `sig items arrive in order, not final; ${end} removes the entry`,
    async () => {
      const call = held('stream');
      const s = await connected();
      const seen: Seen[] = [];
      const id = s.requestCallback('stream', [], recorder(seen));
      await settle();
      call().sig(1);
      call().sig(filled(32));
      call().sig(3);
      await settle();
      expect(seen.map((x) => [x.data, x.final, x.id])).toEqual([
        [1, false, id],
        [filled(32), false, id],
        [3, false, id],
      ]);
      // requestCallback hands data over as received.
      expect(seen[1].data).toBeInstanceOf(Uint8Array);
      expect(s.client!.pending).toBe(1);
      if (end === 'fin') call().fin();
      if (end === 'ack') call().ack('done');
      if (end === 'err') call().err(500, 'broke');
      await settle();
      expect(s.client!.pending).toBe(0);
      const last = seen[3];
      expect(last.final).toBe(true);
      if (end === 'fin') expect([last.err, last.data]).toEqual([undefined, undefined]);
      if (end === 'ack') expect([last.err, last.data]).toEqual([undefined, 'done']);
      if (end === 'err') expect([last.err, last.data]).toEqual([{ code: 500, msg: 'broke' }, { code: 500, msg: 'broke' }]);
      // A frame for the finished id is ignored.
      fake.write({ sig: id, data: 'late' });
      await settle();
      expect(seen).toHaveLength(4);
    },
  ]),
  [
    'a frame with an unknown id is ignored',
    async () => {
      fake.method('slow', () => {});
      const s = await connected();
      const seen: Seen[] = [];
      s.requestCallback('slow', [], recorder(seen));
      await settle();
      for (const frame of [{ ack: 99, data: 1 }, { err: 98, data: { code: 1, msg: 'x' } }, { sig: 97, data: 1 }, { fin: 96 }]) fake.write(frame);
      await settle();
      expect(seen).toEqual([]);
      expect(s.client!.pending).toBe(1);
    },
  ],
  [
    'arguments send identifiers as 32 bytes and drop keys whose value is missing',
    async () => {
      fake.answer('profile.get', null);
      const s = await connected();
      const uid = new Identifier(filled(32));
      await s.request('profile.get', [uid, { limit: 5, parent: undefined }, undefined]);
      const frame = fake.frames[0];
      expect(Object.keys(frame)).toEqual(['op', 'args', 'id']);
      expect(frame.args).toEqual([filled(32), { limit: 5 }, undefined]);
    },
  ],
  [
    "a request's context emits items to the backend",
    async () => {
      const call = held('upload', (c) => c.sig('ready'));
      const s = await connected();
      s.requestCallback('upload', [], function (this: RequestContext, _err, data) {
        if (data === 'ready') this.emit({ chunk: new Identifier(filled(32)) });
      });
      await fake.until(() => fake.openCalls()[0]?.received.length === 1);
      expect(call().received).toEqual([{ chunk: filled(32) }]);
    },
  ],
  [
    'requestAsync resolves with the data or rejects with the error record',
    async () => {
      fake.answer('ok', 5);
      const s = await connected();
      await expect(s.client!.requestAsync('ok', [])).resolves.toBe(5);
      await expect(s.client!.requestAsync('nope', [])).rejects.toEqual({ code: 300, msg: 'No method found: nope' });
    },
  ],
  [
    'a frame that does not decode is logged and dropped; its request stays pending, the channel open',
    async () => {
      const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
      const call = held('slow');
      const s = await connected();
      const answer = s.request('slow');
      await settle();
      const truncated = Uint8Array.from([0xa2, 0x63, 0x61, 0x63, 0x6b, 0x01]); // {ack: 1, … cut
      const deep = new Uint8Array(260).fill(0x81);
      for (const bad of [truncated, deep, Uint8Array.from([0x01]), Uint8Array.from([0x5a, 0xff, 0xff, 0xff, 0xff])]) fake.writeRaw(bad);
      await settle();
      expect(errors).toHaveBeenCalledTimes(4);
      expect(String(errors.mock.calls[0][1])).toMatch(/truncated/);
      expect(String(errors.mock.calls[1][1])).toMatch(/nesting deeper than 256/);
      expect(String(errors.mock.calls[2][1])).toMatch(/not a map/);
      expect(s.client!.pending).toBe(1);
      call().ack('fine');
      expect(await answer).toEqual([null, 'fine']);
    },
  ],
  [
    'a callback that throws is logged; the next frame still arrives',
    async () => {
      const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
      const call = held('stream');
      const s = await connected();
      const seen: unknown[] = [];
      s.requestCallback('stream', [], (_e, data) => {
        seen.push(data);
        if (data === 1) throw new Error('screen bug');
      });
      await settle();
      call().sig(1);
      call().sig(2);
      await settle();
      expect(seen).toEqual([1, 2]);
      expect(errors).toHaveBeenCalledTimes(1);
    },
  ],
  [
    'a second connect fails while the first runs; a destroyed service refuses to connect',
    async () => {
      const s = service();
      const first = s.connect();
      await expect(s.connect()).rejects.toThrow('Connection already in progress');
      await first;
      expect(s.ready).toBe(true);
      s.destroy();
      await expect(s.connect()).rejects.toThrow('RpcService has been destroyed');
      await expect(s.request('x')).rejects.toThrow('RpcService has been destroyed');
    },
  ],
  [
    'a failing rpc_init fails connect and leaves the service not ready',
    async () => {
      fake.commands.set('rpc_init', () => {
        throw "no rpc bridge for window 'other'";
      });
      const s = service();
      await expect(s.connect()).rejects.toBe("no rpc bridge for window 'other'");
      expect([s.ready, s.connecting]).toEqual([false, true]);
      expect((await s.request('x'))[0]).toMatchObject({ code: 7 });
    },
  ],
  [
    'after destroy no frame is written and no callback runs',
    async () => {
      const call = held('stream');
      const s = await connected();
      const seen: Seen[] = [];
      let context!: RequestContext;
      s.requestCallback('stream', [], function (this: RequestContext, ...args) {
        context = this;
        recorder(seen).apply(this, args);
      });
      await settle();
      call().sig('first');
      await settle();
      expect(seen).toHaveLength(1);
      const pending = s.request('stream');
      await settle();
      const framesBefore = fake.frames.length;
      s.destroy();
      expect([s.destroyed, s.ready, s.connecting, s.client]).toEqual([true, false, false, null]);
      call().sig('second');
      call().ack('end');
      for (const c of fake.openCalls()) c.ack('late');
      context.emit('after');
      context.cancel();
      await settle();
      expect(seen).toHaveLength(1);
      expect(fake.frames.length).toBe(framesBefore);
      const raced = await Promise.race([pending, settle().then(() => 'still pending')]);
      expect(raced).toBe('still pending');
    },
  ],
];

describe('RpcService', () => {
  it.each(cases)('%s', async (_name, run) => {
    await run();
  });
});

describe('cancelling a request', () => {
  async function cancelled(endAnswers: boolean) {
    fake.endAnswers = endAnswers;
    const call = held('stream', (c) => c.sig('one'));
    const s = await connected();
    vi.useFakeTimers();
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    const seen: Seen[] = [];
    const id = s.requestCallback('stream', [], function (this: RequestContext, ...args) {
      recorder(seen).apply(this, args);
      if (seen.length === 1) this.cancel();
    });
    await vi.advanceTimersByTimeAsync(0);
    return { s, id, seen, logs, call };
  }

  it('sends end, drops later items with a log, and logs a missing final frame after 1,500 ms', async () => {
    const { s, id, seen, logs, call } = await cancelled(false);
    expect(fake.frames.at(-1)).toEqual({ end: id });
    call().sig('two');
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.map((x) => x.data)).toEqual(['one']);
    expect(logs).toHaveBeenCalledWith('This request is canceled. Not calling the callback.');
    await vi.advanceTimersByTimeAsync(1499);
    expect(logs).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(logs).toHaveBeenCalledTimes(2);
    expect(logs.mock.calls[1][0]).toBe('rpc-client: timeout, the request has not been removed while it was canceled');
    expect(logs.mock.calls[1][1]).toBe(id);
    expect(logs.mock.calls[1][2]).toMatchObject({ canceled: true });
    // The fin still reaches the callback, and removes the entry.
    call().fin();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.at(-1)).toMatchObject({ data: undefined, final: true });
    expect(s.client!.pending).toBe(0);
  });

  it('logs no timeout when the backend ends the stream in time', async () => {
    const { s, logs } = await cancelled(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(logs).not.toHaveBeenCalled();
    expect(s.client!.pending).toBe(0);
  });
});

describe('diagnostic logs', () => {
  const recovery = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

  function logged(spy: { mock: { calls: unknown[][] } }): string {
    return spy.mock.calls
      .map((args) =>
        args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a, (_k, v) => (v instanceof Uint8Array ? [...v] : v)))).join(' '),
      )
      .join('\n');
  }

  it('with rpc and debug set, backup requests and answers show "[redacted]"; others show in full', async () => {
    localStorage.setItem('rpc', '1');
    localStorage.setItem('debug', 'yes');
    fake.method('backup.words', (c) => c.ack({ words: recovery }));
    fake.method('backup.setup', (c) => {
      c.sig({ step: recovery });
      c.ack({ words: recovery.split(' ') });
    });
    fake.method('backup.confirm', (c) => c.err(400, `wrong words: ${recovery}`));
    fake.answer('profile.get', { alias: 'visible-answer' });
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    const s = await connected();
    expect(await s.request('backup.words', [recovery])).toEqual([null, { words: recovery }]);
    await s.request('backup.setup', [{ words: recovery }]);
    await s.request('backup.confirm', [recovery]);
    await s.request('profile.get', ['visible-argument']);
    await settle();
    const text = logged(logs);
    expect(text).not.toContain('abandon');
    expect(text).toContain('[redacted]');
    expect(text).toContain('> rpc frame: {"op":"backup.words","args":"[redacted]","id":1}');
    expect(text).toContain('< rpc frame: {"ack":1,"data":"[redacted]"}');
    expect(text).toContain('backup.setup >  [redacted]');
    expect(text).toContain('> rpc frame: {"op":"profile.get","args":["visible-argument"],"id":4}');
    expect(text).toContain('< rpc frame: {"ack":4,"data":{"alias":"visible-answer"}}');
    expect(text).toContain('profile.get >  {"alias":"visible-answer"}');
  });

  it('logs nothing with the switches off or empty', async () => {
    localStorage.setItem('rpc', '');
    fake.answer('profile.get', { alias: 'x' });
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    const s = await connected();
    await s.request('profile.get', []);
    expect(logs).not.toHaveBeenCalled();
  });
});
