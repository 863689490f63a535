// The user's subscriptions as channel cards. The backend lists the
// subscriptions alone, so each channel is looked up by its hash here; one
// this device does not hold is left out.
import { useEffect, useState } from 'react';
import { listSubscriptions } from '../features/channels/api';
import { getDocument } from '../features/documents/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { Channel } from './channel';
import type { ChannelDoc } from './channel-composer';
import { ChannelDetail } from './channel-detail';
import './channels.css';

interface Subscribed {
  hash: string;
  channel: ChannelDoc;
}

const isHash = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || v instanceof Uint8Array;

export function Subscriptions() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const uidHex = identity ? toHex(identity.uid) : null;
  const [loading, setLoading] = useState(true);
  const [items, setItems] = useState<Subscribed[]>([]);

  useEffect(() => {
    if (!rpc || !identity) return;
    let live = true;
    setLoading(true);
    (async () => {
      const [err, rows] = await listSubscriptions(rpc, identity.uid);
      if (err) {
        console.error('Error loading subscriptions:', err);
        return;
      }
      const found: Subscribed[] = [];
      for (const row of Array.isArray(rows) ? rows : []) {
        if (!row?.hash || !row.channelHash || !isHash(row.channelHash)) continue;
        const [getErr, doc] = await getDocument(rpc, row.channelHash);
        if (getErr || !doc || typeof doc !== 'object') continue;
        found.push({ hash: toHex(row.hash), channel: { ...doc, hash: row.channelHash } as ChannelDoc });
      }
      if (live) setItems(found);
    })()
      .catch((e) => console.error('Error loading subscriptions:', e))
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, uidHex, lastUpdate]);

  if (loading) return <p data-testid="subscriptions-loading">{tr('common.loading')}</p>;
  return (
    <div className="subscriptions" data-testid="subscriptions">
      <h2>{tr('subscriptions.title')}</h2>
      {items.length === 0 ? (
        <p>{tr('subscriptions.empty')}</p>
      ) : (
        items.map((s) => <Channel key={s.hash} channel={s.channel} onClick={() => useViewStore.getState().aside.push(<ChannelDetail channel={s.channel} />)} />)
      )}
    </div>
  );
}
