// The forums announced by public cards, one entry per forum, each with who
// announced it and a Follow button. An announcement counts only when its
// title, description and licence give the card's `ref` back as the forum's
// key: anyone can publish a card naming any key, and a card whose texts no
// longer match (forged, or edited since) must not lead anyone to follow a
// forum other than the one it shows. Such cards are left out without a word.
import { useEffect, useMemo, useState } from 'react';
import { MdCheck, MdForum } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { metaLine, useT } from '../../i18n';
import { Identifier, toHex } from '../../rpc/identifier';
import type { CardRecord } from '../../features/cards/api';
import { followForum, forumKey, listForums } from '../../features/forums/api';
import { useAuthorship } from '../../lookups';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';

/**
 * An identifier's lowercase hexadecimal text, whether it came as bytes or as
 * text (rendered rows keep some byte fields as hexadecimal text); anything
 * else gives null.
 */
export function idHex(value: unknown): string | null {
  if (value instanceof Identifier || value instanceof Uint8Array) return toHex(value);
  if (typeof value === 'string' && value.length > 0 && value.length % 2 === 0 && /^[0-9a-fA-F]+$/.test(value)) return value.toLowerCase();
  return null;
}

/** One verified forum: its key, its trimmed texts, its licence and who announced it. */
export interface ForumGroup {
  key: string;
  title: string;
  description: string;
  license: string;
  /** Distinct uids (hexadecimal), in the order their cards came. */
  announcers: string[];
}

interface Candidate {
  ref: string;
  cards: CardRecord[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The forum cards by the forum they name; a card without a 32-byte licence names none. */
export function groupForumCards(cards: readonly CardRecord[]): Candidate[] {
  const groups = new Map<string, Candidate>();
  for (const card of cards) {
    const ref = idHex(card.ref);
    const license = idHex(card.license);
    if (!ref || !license || license.length !== 64) continue;
    let group = groups.get(ref);
    if (!group) groups.set(ref, (group = { ref, cards: [] }));
    group.cards.push(card);
  }
  return [...groups.values()];
}

export function ForumCards({ cards }: { cards: readonly CardRecord[] }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const { isMine, authorName } = useAuthorship();
  const uidHex = identity ? toHex(identity.uid) : null;

  const hashes = cards.map((c) => idHex(c.hash) ?? '').join(',');
  // Regrouped only when the cards themselves change, not on every reload of the same list.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const candidates = useMemo(() => groupForumCards(cards), [hashes]);

  const [groups, setGroups] = useState<ForumGroup[]>([]);
  const [followed, setFollowed] = useState<ReadonlySet<string>>(() => new Set());
  const [running, setRunning] = useState<ReadonlySet<string>>(() => new Set());

  useEffect(() => {
    if (!rpc) return;
    let outdated = false;
    void (async () => {
      const verified: ForumGroup[] = [];
      for (const candidate of candidates) {
        let group: ForumGroup | null = null;
        // One request at a time: a page full of forged cards must not flood the backend.
        for (const card of candidate.cards) {
          const [err, answer] = await forumKey(rpc, { title: text(card.title), description: text(card.summary) });
          if (outdated) return;
          if (err || !answer) continue;
          const license = idHex(card.license);
          if (idHex(answer.key) !== candidate.ref || idHex(answer.license) !== license || !license) continue;
          group ??= { key: candidate.ref, title: text(card.title).trim(), description: text(card.summary).trim(), license, announcers: [] };
          const uid = idHex(card.uid);
          if (uid && !group.announcers.includes(uid)) group.announcers.push(uid);
        }
        if (group) verified.push(group);
      }
      setGroups(verified);
    })();
    return () => {
      outdated = true;
    };
  }, [candidates, rpc]);

  useEffect(() => {
    const me = useMainStore.getState().identity;
    if (!rpc || !me) return;
    let outdated = false;
    void listForums(rpc, me.uid).then(([err, list]) => {
      if (outdated || err || !Array.isArray(list)) return;
      setFollowed(new Set(list.map((f) => idHex(f?.key)).filter((k): k is string => !!k)));
    });
    return () => {
      outdated = true;
    };
  }, [rpc, uidHex, lastUpdate]);

  const follow = async (group: ForumGroup) => {
    const me = useMainStore.getState().identity;
    if (!rpc || !me) return;
    setRunning((prev) => new Set(prev).add(group.key));
    const [err] = await followForum(rpc, me.uid, {
      title: group.title,
      description: group.description,
      license: Identifier.fromHex(group.license),
    });
    setRunning((prev) => {
      const next = new Set(prev);
      next.delete(group.key);
      return next;
    });
    if (err) {
      reportRpcError('rpcError.followForum', err);
      return;
    }
    setFollowed((prev) => new Set(prev).add(group.key));
    useViewStore.getState().toast.success(tr('discover.forum.followed', { title: group.title }));
  };

  if (groups.length === 0) return null;
  return (
    <ul className="discover-forums" data-testid="discover-forums">
      {groups.map((group) => {
        const others = group.announcers.filter((uid) => !isMine(Identifier.fromHex(uid)));
        const meta = metaLine([
          others.length === 1 && tr('discover.forum.announcedByOne', { name: authorName(Identifier.fromHex(others[0])) }),
          others.length > 1 && tr('discover.forum.announcedBy', { n: others.length }),
          !!uidHex && group.announcers.includes(uidHex) && tr('discover.card.byYou'),
          tr('forums.license.v1'),
        ]);
        const isFollowed = followed.has(group.key);
        return (
          <li key={group.key} className="discover-forum" data-testid={`discover-forum-${group.key.slice(0, 8)}`}>
            <div className="discover-forum-body">
              <h3 className="discover-forum-title">
                <MdForum aria-hidden="true" />
                <span data-testid="discover-forum-title">{group.title}</span>
              </h3>
              {group.description && (
                <p className="discover-forum-description" data-testid="discover-forum-description">
                  {group.description}
                </p>
              )}
              <p className="discover-forum-meta" data-testid="discover-forum-meta">
                <span className="discover-forum-badge">{tr('discover.forum.badge')}</span> {meta}
              </p>
            </div>
            {isFollowed ? (
              <button type="button" className="discover-forum-follow" {...actionAttributes('forum.follow')} disabled>
                <MdCheck aria-hidden="true" />
                <span>{tr('discover.forum.following')}</span>
              </button>
            ) : (
              <button
                type="button"
                className="primary discover-forum-follow"
                {...actionAttributes('forum.follow')}
                disabled={running.has(group.key)}
                onClick={() => void follow(group)}
              >
                <span>{tr('discover.forum.follow')}</span>
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
