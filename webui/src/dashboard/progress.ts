// The requests this dashboard sent and how far each got. The core lists
// only incoming requests, and its answers to ours arrive as signals that name
// no request ("contactRequest.pending", ".declined", ".rejected",
// "contactRequestAccepted"). So the page keeps what it sent: a pending answer
// moves every request still connecting; an acceptance is read from the
// core's own lists, where the contact (or, for a join, the identity joined)
// appears; a refusal goes to the oldest request it can be the answer to.
// The other side answers a request at once with "pending" or a refusal, and
// refuses at once what it will not park (a wrong join code, a closed join
// window): such a rejection belongs to a request still connecting, not to
// one parked and waiting for its person. A parked request is refused later,
// declined by its person (or rejected when it runs out), so a decline goes
// to the oldest one parked. Only when none is in the state a refusal
// expects does it go to the oldest request still waiting.
import { toHex, type Bytes, type Contact, type Identity } from './api';

export type Progress = 'sent' | 'pending' | 'accepted' | 'declined' | 'rejected';

export interface Outgoing {
  id: number;
  kind: 'contact' | 'join';
  /** Who was asked: a person's name, or for a join the identity's name. */
  name: string;
  /** Our identity that asked, and the identity asked. */
  luid: Bytes;
  ruid: Bytes;
  status: Progress;
}

const waiting = (o: Outgoing) => o.status === 'sent' || o.status === 'pending';

/** The requests after one of the core's signals. */
export function afterSignal(sent: Outgoing[], signal: string): Outgoing[] {
  if (signal === 'contactRequest.pending') {
    return sent.map((o) => (o.status === 'sent' ? { ...o, status: 'pending' } : o));
  }
  if (signal === 'contactRequest.declined' || signal === 'contactRequest.rejected') {
    const status: Progress = signal === 'contactRequest.declined' ? 'declined' : 'rejected';
    const expected: Progress = status === 'rejected' ? 'sent' : 'pending';
    const refused = sent.find((o) => o.status === expected) ?? sent.find(waiting);
    if (!refused) return sent;
    return sent.map((o) => (o === refused ? { ...o, status } : o));
  }
  return sent;
}

/** The requests once the core's lists were read again: accepted ones show there. */
export function settle(sent: Outgoing[], identities: Identity[], contacts: Record<string, Contact[]>): Outgoing[] {
  let changed = false;
  const out = sent.map((o) => {
    if (!waiting(o)) return o;
    const ruid = toHex(o.ruid);
    const done = o.kind === 'join'
      ? identities.some((i) => i.privkey && toHex(i.uid) === ruid)
      : (contacts[toHex(o.luid)] ?? []).some((c) => toHex(c.uid) === ruid);
    if (!done) return o;
    changed = true;
    return { ...o, status: 'accepted' as const };
  });
  return changed ? out : sent;
}
