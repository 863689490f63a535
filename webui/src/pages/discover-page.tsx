// The Discover view: the public cards that reached this device (what people
// publish for their channels, video posts and forums), newest first or as a
// search on this device finds them. A card's Fetch asks the backend to pull
// the document it points at from its publisher; forum cards go to the
// announced forums above the grid, where each is checked against its key.
import { useEffect, useMemo, useRef, useState } from 'react';
import { MdCheck, MdCollections, MdDownload, MdOndemandVideo, MdSearch } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { metaLine, useT } from '../i18n';
import { toHex, type Identifier } from '../rpc/identifier';
import { listCards, openCard, type CardRecord } from '../features/cards/api';
import { search } from '../features/search/api';
import { reportRpcError } from '../components/toast';
import { LoadingImage } from '../components/loading-image';
import { ForumCards, idHex } from '../components/forums/forum-cards';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import './discover-page.css';

const CARD_LIMIT = 50;
/** Searching runs only on this device for now. */
const SCOPE = 'local';

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** Whole minutes of a card's duration in seconds, or null when it has none worth showing. */
export function cardMinutes(duration: unknown): number | null {
  if (typeof duration !== 'number' || !Number.isFinite(duration) || duration === 0) return null;
  return Math.round(duration / 60);
}

function posterHash(card: CardRecord): Identifier | Uint8Array | string | undefined {
  const poster = card.poster;
  if (!poster || typeof poster !== 'object') return undefined;
  const hash = (poster as { hash?: unknown }).hash;
  return idHex(hash) ? (hash as Identifier | Uint8Array | string) : undefined;
}

export function DiscoverPage() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);

  const [query, setQuery] = useState('');
  const [cards, setCards] = useState<CardRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const [requested, setRequested] = useState<ReadonlySet<string>>(() => new Set());
  /** Only the newest request's answer is taken; older ones arrive too late to count. */
  const latest = useRef(0);

  useEffect(() => {
    if (!rpc) return;
    const sent = ++latest.current;
    setLoading(true);
    const trimmed = query.trim();
    const request = trimmed
      ? search(rpc, trimmed, { types: ['card'], limit: CARD_LIMIT, scope: SCOPE })
      : listCards(rpc, { limit: CARD_LIMIT });
    void request.then(([err, data]) => {
      if (sent !== latest.current) return;
      setLoading(false);
      if (err) {
        reportRpcError('rpcError.loadCards', err);
        return;
      }
      setCards(Array.isArray(data) ? (data as CardRecord[]) : []);
    });
  }, [rpc, query, lastUpdate]);
  // Answers after the view is left are dropped as superseded.
  useEffect(
    () => () => {
      latest.current++;
    },
    [],
  );

  const uidHex = identity ? toHex(identity.uid) : null;
  const isMine = (card: CardRecord) => !!uidHex && idHex(card.uid) === uidHex;
  const publisher = (card: CardRecord) => {
    const hex = idHex(card.uid) ?? '';
    const name = contactMap[hex]?.name;
    return typeof name === 'string' ? name : hex.slice(0, 8) + '…';
  };

  const forumCards = useMemo(() => cards.filter((c) => c.refType === 'forum'), [cards]);
  const gridCards = useMemo(() => cards.filter((c) => c.refType !== 'forum'), [cards]);

  const fetchCard = async (card: CardRecord) => {
    const me = useMainStore.getState().identity;
    const hashHex = idHex(card.hash);
    if (!rpc || !me || !card.hash || !hashHex) return;
    const [err, answer] = await openCard(rpc, me.uid, card.hash);
    if (err) {
      reportRpcError('rpcError.openCard', err);
      return;
    }
    setRequested((prev) => new Set(prev).add(hashHex));
    const title = text(card.title) ?? '';
    const toast = useViewStore.getState().toast;
    if (answer?.present) toast.success(tr('discover.toast.present', { title }));
    else if (isMine(card)) toast.success(tr('discover.toast.fetchingOwn', { title }));
    else toast.success(tr('discover.toast.fetching', { title, publisher: publisher(card) }));
  };

  let empty: string | null = null;
  if (cards.length === 0) {
    if (loading) empty = tr('common.loading');
    else if (query !== '') empty = tr('discover.empty.noMatch');
    else empty = tr('discover.empty.nothing');
  }

  return (
    <div className="discover-page" data-testid="discover-page">
      <header className="discover-header">
        <label className="discover-search">
          <MdSearch aria-hidden="true" />
          <input
            type="search"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder={tr('discover.search.placeholder')}
            data-testid="discover-search-input"
          />
        </label>
        <span className="discover-scope" title={tr('discover.scope.tooltip')} data-testid="discover-scope">
          {tr('discover.scope.label', { scope: tr('discover.scope.local') })}
        </span>
      </header>
      {empty !== null ? (
        <p className="discover-empty" data-testid="discover-empty">
          {empty}
        </p>
      ) : (
        <>
          {forumCards.length > 0 && <ForumCards cards={forumCards} />}
          <div className="discover-grid" data-testid="discover-grid">
            {gridCards.map((card, i) => {
              const hashHex = idHex(card.hash) ?? '';
              const title = text(card.title) ?? '';
              const summary = text(card.summary);
              const refType = text(card.refType) ?? '';
              const minutes = cardMinutes(card.duration);
              const tags = Array.isArray(card.tags) ? card.tags.filter((t): t is string => typeof t === 'string') : [];
              const meta = metaLine([
                isMine(card) ? tr('discover.card.byYou') : tr('discover.card.by', { publisher: publisher(card) }),
                minutes !== null && tr('discover.card.minutes', { minutes }),
                tags.join(', '),
              ]);
              const done = requested.has(hashHex);
              const TypeIcon = refType === 'videoPost' ? MdOndemandVideo : MdCollections;
              return (
                <article key={hashHex || i} className="discover-card" data-testid={`card-${hashHex.slice(0, 8)}`}>
                  <div className="discover-card-poster">
                    <LoadingImage hash={posterHash(card)} size="square100" alt={title} fallback="image" />
                  </div>
                  <div className="discover-card-body">
                    <h3 className="discover-card-title">
                      <span className="discover-card-type" title={refType} data-testid="discover-card-type" data-type-icon={refType === 'videoPost' ? 'video' : 'collection'}>
                        <TypeIcon aria-hidden="true" />
                      </span>
                      <span data-testid="discover-card-title">{title}</span>
                    </h3>
                    {summary && (
                      <p className="discover-card-summary" data-testid="discover-card-summary">
                        {summary}
                      </p>
                    )}
                    <p className="discover-card-meta" data-testid="discover-card-meta">
                      {meta}
                    </p>
                    <button type="button" className="discover-card-fetch" {...actionAttributes('card.open')} disabled={done} onClick={() => void fetchCard(card)}>
                      {done ? <MdCheck aria-hidden="true" /> : <MdDownload aria-hidden="true" />}
                      <span>{done ? tr('discover.card.requested') : tr('discover.card.fetch')}</span>
                    </button>
                  </div>
                </article>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
