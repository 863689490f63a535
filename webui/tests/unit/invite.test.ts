// createInvite against the fake backend: the document it sends, the forms of
// the invitee it takes, and what it answers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { RpcService } from '../../src/rpc/service';
import { Identifier } from '../../src/rpc/identifier';
import { createInvite } from '../../src/invite';

let fake: FakeBackend;
let rpc: RpcService;

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const inviter = new Identifier(bytes(0xab));
const context = { hash: new Identifier(bytes(0x01)), type: 'channel', name: 'Garden' };
const adds = () => fake.frames.filter((f) => f.op === 'document.add').map((f) => f.args);

beforeEach(async () => {
  fake = new FakeBackend();
  fake.answer('document.add', { hash: bytes(9) });
  useTransport(fake.transport());
  rpc = new RpcService();
  await rpc.connect();
});

afterEach(() => {
  rpc.destroy();
  useTransport(null);
  vi.restoreAllMocks();
});

describe('createInvite', () => {
  it('sends one invitation shared with the inviter and the invitee', async () => {
    expect(await createInvite(rpc, inviter, new Identifier(bytes(0xcd)), context)).toBeNull();
    expect(adds()).toEqual([
      [
        bytes(0xab),
        'invite',
        {
          context: bytes(0x01),
          contextType: 'channel',
          contextName: 'Garden',
          invitee: bytes(0xcd),
          status: 'pending',
          write: { '*': 'uid', status: 'invitee', profileHash: 'invitee', $delete: ['uid', 'invitee'] },
          share: { users: { [hex(0xab)]: { license: 'SRL' }, [hex(0xcd)]: { license: 'SRL' } } },
        },
      ],
    ]);
  });

  it('sends the same bytes and lower-case keys for an identifier or a byte array, and a new document each time', async () => {
    const fromHex = Identifier.fromHex(hex(0xcd).toUpperCase());
    await createInvite(rpc, inviter, fromHex, context);
    await createInvite(rpc, inviter.bytes, bytes(0xcd), context);
    const [a, b] = adds();
    expect(a).toEqual(b);
    expect(Object.keys((a as [unknown, unknown, { share: { users: object } }])[2].share.users)).toEqual([hex(0xab), hex(0xcd)]);
    expect(adds()).toHaveLength(2);
  });

  it('returns an error answer and shows nothing', async () => {
    fake.method('document.add', (call) => call.err(403, 'not allowed'));
    const shown = [vi.spyOn(console, 'error'), vi.spyOn(console, 'warn'), vi.spyOn(console, 'log')];
    expect(await createInvite(rpc, inviter, bytes(0xcd), context)).toEqual({ code: 403, msg: 'not allowed' });
    for (const spy of shown) expect(spy).not.toHaveBeenCalled();
  });
});
