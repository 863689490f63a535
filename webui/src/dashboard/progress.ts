// The requests this dashboard sent and how far each got. The core lists
// only incoming requests, and its answers to ours arrive as signals that name
// no request ("contactRequest.pending", ".declined", ".rejected",
// "contactRequestAccepted"). So the page keeps what it sent: a pending answer
// moves every request still connecting; a refusal goes to the oldest one
// still waiting (the core handles its requests in the order they were sent);
// an acceptance is read from the core's own lists, where the contact (or, for
// a join, the identity joined) appears.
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
    const oldest = sent.find(waiting);
    if (!oldest) return sent;
    const status: Progress = signal === 'contactRequest.declined' ? 'declined' : 'rejected';
    return sent.map((o) => (o === oldest ? { ...o, status } : o));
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
