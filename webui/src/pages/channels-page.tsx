// The Channels view: the newest channels as cards, asked again on every
// document change, with the buttons to continue watching, to see the
// subscriptions and to create a channel.
import { useEffect, useState } from 'react';
import { MdPlayCircleOutline, MdSubscriptions } from 'react-icons/md';
import { ChannelComposer, type ChannelDoc } from '../components/channel-composer';
import { Channel } from '../components/channel';
import { ChannelDetail } from '../components/channel-detail';
import { ContinueWatching } from '../components/continue-watching';
import { Subscriptions } from '../components/subscriptions';
import { listChannels } from '../features/channels/api';
import { useT } from '../i18n';
import { toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import '../components/channels.css';

/** Only the newest channels are listed. */
const CHANNELS = { limit: 50, skip: 0 };

export function ChannelsPage() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [channels, setChannels] = useState<ChannelDoc[]>([]);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    listChannels(rpc, { ...CHANNELS }).then(
      ([err, rows]) => {
        if (!live) return;
        if (err) console.error('Error getting channels:', err);
        else setChannels(Array.isArray(rows) ? (rows as ChannelDoc[]) : []);
      },
      (e) => console.error('Error getting channels:', e),
    );
    return () => {
      live = false;
    };
  }, [rpc, lastUpdate]);

  const { aside, modal } = useViewStore.getState();
  return (
    <div className="channels-page" data-testid="channels-page">
      <div className="channels-page-header">
        <button type="button" data-action="channels.continue" data-testid="channels-continue" onClick={() => aside.push(<ContinueWatching />)}>
          <MdPlayCircleOutline aria-hidden="true" /> {tr('channels.header.continue')}
        </button>
        <button type="button" data-action="channels.subscriptions" data-testid="channels-subscriptions" onClick={() => aside.push(<Subscriptions />)}>
          <MdSubscriptions aria-hidden="true" /> {tr('channels.header.subscriptions')}
        </button>
        <button type="button" data-action="channel.create" data-testid="channel-create" onClick={() => modal.open(<ChannelComposer />)}>
          {tr('channels.header.create')}
        </button>
      </div>
      {channels.length === 0 ? (
        <p className="channels-page-empty" data-testid="channels-empty">
          {tr('channels.empty')}
        </p>
      ) : (
        <div className="channels-page-grid" data-testid="channels-grid">
          {channels.map((c, i) => (
            <div key={c.hash ? toHex(c.hash) : i} data-action="channel.open">
              <Channel channel={c} onClick={() => aside.push(<ChannelDetail channel={c} />)} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
