// People nearby as the user meets them: one row per person. The core lists
// what it heard, one entry per host and kind (an announcement of each of a
// person's devices, and the record a nearby request left), so one person can
// stand in its list several times; the page folds them by uid and says what
// each person is to the identity the page acts as.
import { toHex, type Bytes, type Contact, type Identity, type NearbyPeer } from './api';

export type NearbyStanding =
  /** One of this device's own identities, heard from another of its devices. */
  | 'you'
  /** Already a contact of the identity the page acts as. */
  | 'contact'
  /** Someone a contact request can be sent to, through `via`. */
  | 'stranger';

export interface NearbyPerson {
  uid: Bytes;
  name: string;
  standing: NearbyStanding;
  /** The announcement a request goes through: a host's own, never a request's record. */
  via?: NearbyPeer;
}

/** The people in `nearby`, in the order first heard, each once. */
export function nearbyPeople(nearby: NearbyPeer[], own: Identity[], contacts: Contact[]): NearbyPerson[] {
  const ownUids = new Set(own.map((i) => toHex(i.uid)));
  const contactUids = new Set(contacts.map((c) => toHex(c.uid)));
  const people = new Map<string, NearbyPerson>();
  for (const entry of nearby) {
    const uid = toHex(entry.ruid);
    let person = people.get(uid);
    if (!person) {
      const standing: NearbyStanding = ownUids.has(uid) ? 'you' : contactUids.has(uid) ? 'contact' : 'stranger';
      person = { uid: entry.ruid, name: entry.name ?? '', standing };
      people.set(uid, person);
    }
    if (!person.name && entry.name) person.name = entry.name;
    if (person.standing === 'stranger' && !person.via && entry.type === 'local') person.via = entry;
  }
  return [...people.values()];
}
