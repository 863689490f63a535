// The getting-started state: which steps are open for the identity, the
// dismissal per identity, and the refresh that drops overtaken answers.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBackend, type Call } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { Identifier } from '../../src/rpc/identifier';
import { RpcService } from '../../src/rpc/service';
import { GettingStarted } from '../../src/getting-started';
import type { IdentityRecord } from '../../src/store/main-store';

const id = (fill: number, extra: Partial<IdentityRecord> = {}): IdentityRecord => ({
  uid: Identifier.from(new Uint8Array(32).fill(fill)),
  ...extra,
});
const me = id(1, { privkey: 'k', hosts: ['h1', 'h2'] });
const friend = id(2);
const hex = (r: IdentityRecord) => r.uid.toString();

let fake: FakeBackend;
let rpc: RpcService;

beforeEach(async () => {
  localStorage.clear();
  fake = new FakeBackend();
  useTransport(fake.transport());
  rpc = new RpcService();
  await rpc.connect();
});

afterEach(() => {
  rpc.destroy();
  useTransport(null);
  localStorage.clear();
});

describe('steps', () => {
  const cases: [string, IdentityRecord | null, IdentityRecord[], [number | null, boolean | null], Partial<ReturnType<GettingStarted['view']>>][] = [
    ['no identity: nothing is active', null, [], [0, false], { active: false, hasOpenSteps: false }],
    [
      'before any answer, discussion and profile count as done',
      me,
      [me, friend],
      [null, null],
      { needDiscussion: false, needProfile: false, hasOpenSteps: false, active: false },
    ],
    ['every step done: not active, though never dismissed', me, [me, friend], [3, true], { hasOpenSteps: false, active: false, dismissed: false }],
    ['only own identities: contacts are needed', me, [me, id(3, { privkey: 'k' })], [3, true], { needContacts: true, active: true }],
    ['a missing host list counts as one host', id(1, { privkey: 'k' }), [me, friend], [3, true], { needHost: true, active: true }],
    ['no discussion and no profile known', me, [me, friend], [0, false], { needDiscussion: true, needProfile: true, active: true }],
  ];
  it.each(cases)('%s', (_name, identity, contacts, [count, profile], want) => {
    const gs = new GettingStarted();
    if (identity && count !== null) gs.discussionCount.set(hex(identity), count);
    if (identity && profile !== null) gs.hasProfile.set(hex(identity), profile);
    expect(gs.view(identity, contacts)).toMatchObject(want);
  });
});

describe('dismissal', () => {
  it('is per identity, survives a new page load and can be reopened', () => {
    const gs = new GettingStarted();
    gs.discussionCount.set(hex(me), 0);
    gs.dismiss(hex(me));
    expect(gs.view(me, [me]).active).toBe(false);
    const other = id(5, { privkey: 'k' });
    expect(gs.view(other, [other]).active).toBe(true);
    expect(JSON.parse(localStorage.getItem('quorin-getting-started-dismissed')!)).toEqual([hex(me)]);

    const reloaded = new GettingStarted();
    expect(reloaded.view(me, [me]).dismissed).toBe(true);
    reloaded.reopen(hex(me));
    expect(reloaded.view(me, [me])).toMatchObject({ dismissed: false, active: true });
  });

  it.each(['not json', '{"a":1}', '"text"'])('reads a stored list %j as empty', (stored) => {
    localStorage.setItem('quorin-getting-started-dismissed', stored);
    expect(new GettingStarted().dismissedUids.size).toBe(0);
  });
});

describe('refresh', () => {
  it('learns the discussion count and the profile, asking both together', async () => {
    fake.answer('discussion.list', []).answer('profile.get', null);
    const gs = new GettingStarted();
    let changes = 0;
    gs.subscribe(() => changes++);
    await gs.refresh({ rpc, identity: me });
    expect(fake.frames.map((f) => [f.op, f.args])).toEqual([
      ['discussion.list', [me.uid.bytes, { limit: 1 }]],
      ['profile.get', [me.uid.bytes]],
    ]);
    expect(gs.view(me, [me, friend])).toMatchObject({ needDiscussion: true, needProfile: true });
    expect(changes).toBe(1);
    // The same answers again change nothing.
    await gs.refresh({ rpc, identity: me });
    expect(changes).toBe(1);
  });

  it('keeps what it knew when the backend fails', async () => {
    fake.method('discussion.list', (c) => c.err(500, 'x')).method('profile.get', (c) => c.err(500, 'x'));
    const gs = new GettingStarted();
    await gs.refresh({ rpc, identity: me });
    expect(gs.discussionCount.size + gs.hasProfile.size).toBe(0);
  });

  it('drops the answers of a refresh that a newer one overtook', async () => {
    const held: Call[] = [];
    fake.method('discussion.list', (c) => void held.push(c)).answer('profile.get', { name: 'Me' });
    const gs = new GettingStarted();
    const older = gs.refresh({ rpc, identity: me });
    await fake.until(() => held.length === 1);
    fake.answer('discussion.list', [{}, {}]);
    await gs.refresh({ rpc, identity: me });
    held[0].ack([]);
    await older;
    expect(gs.discussionCount.get(hex(me))).toBe(2);
  });
});
