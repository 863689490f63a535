// How far the dashboard's own requests got: the core's answers are signals
// that name no request, so the page must move the right one and read an
// acceptance from the core's lists.
import { describe, expect, it } from 'vitest';
import type { Contact, Identity } from '../../src/dashboard/api';
import { afterSignal, settle, type Outgoing, type Progress } from '../../src/dashboard/progress';

const id = (n: number) => new Uint8Array(32).fill(n);
const me = id(1);
const request = (n: number, kind: Outgoing['kind'], status: Progress): Outgoing =>
  ({ id: n, kind, name: `p${n}`, luid: me, ruid: id(10 + n), status });
const statuses = (sent: Outgoing[]) => sent.map((o) => o.status);

describe('signals', () => {
  it.each<[string, Progress[], Progress[]]>([
    ['contactRequest.pending', ['sent', 'sent', 'declined'], ['pending', 'pending', 'declined']],
    ['contactRequest.declined', ['accepted', 'pending', 'sent'], ['accepted', 'declined', 'sent']],
    ['contactRequest.rejected', ['declined', 'sent', 'pending'], ['declined', 'rejected', 'pending']],
    ['contactRequest.rejected', ['accepted', 'declined'], ['accepted', 'declined']],
    // Refused at once (a wrong join code): the request still connecting,
    // not an older one parked and waiting for its person.
    ['contactRequest.rejected', ['pending', 'sent', 'sent'], ['pending', 'rejected', 'sent']],
    // Declined by its person: the parked one, not a newer one connecting.
    ['contactRequest.declined', ['sent', 'pending'], ['sent', 'declined']],
    // Nothing in the state the refusal expects: the oldest still waiting.
    ['contactRequest.rejected', ['declined', 'pending', 'pending'], ['declined', 'rejected', 'pending']],
    ['contactRequest.declined', ['sent', 'sent'], ['declined', 'sent']],
    ['identity', ['sent', 'pending'], ['sent', 'pending']],
  ])('%s moves %j to %j', (signal, before, after) => {
    const sent = before.map((s, i) => request(i, 'contact', s));
    expect(statuses(afterSignal(sent, signal))).toEqual(after);
  });
});

describe('acceptance read from the core', () => {
  const contacts = (uids: Uint8Array[]): Record<string, Contact[]> => ({
    [Array.from(me, (x) => x.toString(16).padStart(2, '0')).join('')]: uids.map((uid) => ({ uid, name: '' })),
  });
  const identity = (uid: Uint8Array, privkey = true): Identity => ({ uid, name: '', privkey });

  it('a contact request is accepted once its person is among our contacts, and only then', () => {
    const sent = [request(0, 'contact', 'pending'), request(1, 'contact', 'sent')];
    expect(settle(sent, [identity(me)], contacts([id(99)]))).toBe(sent);
    expect(statuses(settle(sent, [identity(me)], contacts([id(11)])))).toEqual(['pending', 'accepted']);
  });

  it('a join is accepted once the identity joined is ours with its key; a contact of that uid is not enough', () => {
    const sent = [request(0, 'join', 'pending')];
    expect(statuses(settle(sent, [identity(me), identity(id(10), false)], contacts([id(10)])))).toEqual(['pending']);
    expect(statuses(settle(sent, [identity(id(10))], {}))).toEqual(['accepted']);
  });

  it('an answered request stays answered', () => {
    const sent = [request(0, 'contact', 'declined')];
    expect(settle(sent, [identity(me)], contacts([id(10)]))).toBe(sent);
  });
});
