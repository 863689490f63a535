// People nearby folded to one row per person: the core lists an entry per
// host and kind, so a person with two devices, or one whose request left a
// record, stands there more than once.
import { describe, expect, it } from 'vitest';
import type { Contact, Identity, NearbyPeer } from '../../src/dashboard/api';
import { nearbyPeople, type NearbyStanding } from '../../src/dashboard/nearby';

const id = (n: number) => new Uint8Array(32).fill(n);
const me: Identity = { uid: id(1), name: 'Me', privkey: true };
const local = (uid: number, host: number, name?: string): NearbyPeer =>
  ({ type: 'local', name, ruid: id(uid), rhid: id(100 + host), transports: [] });
const record = (uid: number, host: number, name?: string): NearbyPeer =>
  ({ type: 'contactReq', name, ruid: id(uid), rhid: id(100 + host) });
const contact = (uid: number): Contact => ({ uid: id(uid), name: '' });

interface Row {
  name: string;
  standing: NearbyStanding;
  via: number | null;  // the host a request would go to
}

describe('people nearby', () => {
  it.each<[string, NearbyPeer[], Contact[], Row[]]>([
    ['one announcement', [local(2, 1, 'Bob')], [], [{ name: 'Bob', standing: 'stranger', via: 101 }]],
    ['two devices of one person, in the order first heard', [local(2, 1, 'Bob'), local(3, 3, 'Carol'), local(2, 2, 'Bob')], [],
      [{ name: 'Bob', standing: 'stranger', via: 101 }, { name: 'Carol', standing: 'stranger', via: 103 }]],
    ['a request\'s record beside the announcement of a contact', [record(2, 1, 'Bob'), local(2, 1, 'Bob')], [contact(2)],
      [{ name: 'Bob', standing: 'contact', via: null }]],
    ['only a request\'s record: nothing to send a request through', [record(2, 1, 'Bob')], [],
      [{ name: 'Bob', standing: 'stranger', via: null }]],
    ['a record first, then the announcement a request goes through', [record(2, 1), local(2, 2, 'Bob')], [],
      [{ name: 'Bob', standing: 'stranger', via: 102 }]],
    ['one of my own identities on another of my devices', [local(1, 5, 'Me')], [], [{ name: 'Me', standing: 'you', via: null }]],
    ['a contact of another identity of mine only', [local(4, 1, 'Dan')], [contact(9)],
      [{ name: 'Dan', standing: 'stranger', via: 101 }]],
  ])('%s', (_, nearby, contacts, rows) => {
    const people = nearbyPeople(nearby, [me], contacts);
    expect(people.map((p) => ({ name: p.name, standing: p.standing, via: p.via ? p.via.rhid[0] : null }))).toEqual(rows);
  });
});
