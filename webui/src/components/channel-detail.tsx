// A channel's side panel: its banner and texts, its videos, and what the
// user may do with it by the channel's own rules, subscribing included.
import { MdAdd, MdEdit, MdPeople, MdSearch, MdSwapHoriz } from 'react-icons/md';
import { useEffect, useRef, useState } from 'react';
import { checkSubscription } from '../features/channels/api';
import { addDocument, deleteDocument } from '../features/documents/api';
import { listVideoPosts } from '../features/video-posts/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { actionsFor } from '../schema/write-rules';
import { useTypeSpec } from '../schema/type-spec';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { ChannelComposer, type ChannelDoc } from './channel-composer';
import { DocumentInspector } from './document-inspector';
import { LoadingImage } from './loading-image';
import { MembersPanel, type MemberEntry } from './members-panel';
import { TransferOwnership } from './transfer-ownership';
import { VideoPost } from './video-post';
import { VideoPostComposer, type VideoPostDoc } from './video-post-composer';
import './channels.css';

const VIDEOS = { limit: 50 };

/** What the user may do with the channel, by its capabilities; nothing without them or an identity. */
export function channelPermissions(allowed: ReadonlyMap<string, boolean>): { canEdit: boolean; canCreateVideo: boolean; canTransfer: boolean } {
  return {
    canEdit: allowed.get('*') === true,
    canCreateVideo: allowed.get('$child.videoPost.$create') === true,
    canTransfer: allowed.get('uid') === true,
  };
}

export function ChannelDetail({ channel }: { channel: ChannelDoc }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const devMode = useDevMode();
  const { spec } = useTypeSpec('channel');
  const [videos, setVideos] = useState<VideoPostDoc[]>([]);
  const [loadingVideos, setLoadingVideos] = useState(true);
  const [subscribed, setSubscribed] = useState(false);
  const [subscription, setSubscription] = useState<Identifier | null>(null);
  const [subscribing, setSubscribing] = useState(false);
  // A second click while one runs sends nothing, even before the button shows it.
  const busy = useRef(false);
  const hex = channel.hash ? toHex(channel.hash) : null;
  const uidHex = identity ? toHex(identity.uid) : null;

  useEffect(() => {
    if (!rpc || !identity || !channel.hash) return;
    let live = true;
    checkSubscription(rpc, identity.uid, channel.hash).then(
      ([err, answer]) => {
        if (!live || err || !answer) return;
        setSubscribed(answer.subscribed === true);
        setSubscription(answer.hash instanceof Identifier ? answer.hash : null);
      },
      (e) => console.error('Error checking subscription:', e),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hex, uidHex, lastUpdate, rpc]);

  useEffect(() => {
    if (!rpc || !channel.hash) return;
    let live = true;
    setLoadingVideos(true);
    listVideoPosts(rpc, { parent: channel.hash, ...VIDEOS })
      .then(
        ([err, rows]) => {
          if (!live) return;
          if (err) console.error('Error loading channel videos:', err);
          else setVideos(Array.isArray(rows) ? (rows as VideoPostDoc[]) : []);
        },
        (e) => console.error('Error loading channel videos:', e),
      )
      .finally(() => {
        if (live) setLoadingVideos(false);
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hex, lastUpdate, rpc]);

  const toggleSubscription = async () => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me || !channel.hash || busy.current) return;
    busy.current = true;
    setSubscribing(true);
    try {
      if (subscribed && subscription) {
        const [err] = await deleteDocument(service, me.uid, subscription);
        if (err) console.error('Error unsubscribing:', err);
        else {
          setSubscribed(false);
          setSubscription(null);
        }
      } else {
        const [err, added] = await addDocument(service, me.uid, 'subscription', { channelHash: channel.hash, write: { $delete: 'uid' } });
        const hash: unknown = added;
        if (err) console.error('Error subscribing:', err);
        else {
          setSubscribed(true);
          setSubscription(hash instanceof Identifier ? hash : hash instanceof Uint8Array ? new Identifier(hash) : null);
        }
      }
    } catch (e) {
      console.error(subscribed ? 'Error unsubscribing:' : 'Error subscribing:', e);
    } finally {
      busy.current = false;
      setSubscribing(false);
    }
  };

  const offers = new Map(actionsFor(channel, spec, identity?.uid ?? null).map((a) => [a.key, a.allowed]));
  const { canEdit, canCreateVideo, canTransfer } = channelPermissions(offers);
  const members = Array.isArray(channel.members) ? channel.members : [];
  const modal = useViewStore.getState().modal;

  return (
    <div className="channel-detail" data-testid="channel-detail">
      {channel.banner?.hash && (
        <div className="channel-detail-banner" data-testid="channel-detail-banner">
          <LoadingImage hash={channel.banner.hash} size="720p" variant="banner" />
          <div className="channel-detail-banner-overlay" />
        </div>
      )}
      <div className="channel-detail-header">
        {channel.avatar?.hash && (
          <span data-testid="channel-detail-avatar">
            <LoadingImage hash={channel.avatar.hash} size="square100" fallback="avatar" />
          </span>
        )}
        <div>
          <h2 data-testid="channel-detail-name">{channel.name ?? ''}</h2>
          <p>{channel.description ?? ''}</p>
        </div>
      </div>
      <div className="channel-detail-actions">
        {canEdit && (
          <button type="button" data-action="channel.edit" data-testid="channel-edit" onClick={() => modal.open(<ChannelComposer channel={channel} />)}>
            <MdEdit aria-hidden="true" /> {tr('channel.detail.edit')}
          </button>
        )}
        <button
          type="button"
          data-action="channel.members"
          data-testid="channel-members"
          onClick={() =>
            channel.hash &&
            modal.open(
              <MembersPanel
                contextType="channel"
                contextHash={Identifier.from(channel.hash)}
                contextName={channel.name ?? ''}
                members={members as MemberEntry[]}
                write={channel.write ?? {}}
              />,
            )
          }
        >
          <MdPeople aria-hidden="true" /> {tr('channel.detail.members', { count: members.length })}
        </button>
        {canTransfer && (
          <button
            type="button"
            data-action="channel.transfer"
            data-testid="channel-transfer"
            onClick={() => channel.hash && modal.open(<TransferOwnership documentHash={channel.hash} documentType="channel" documentName={channel.name ?? ''} />)}
          >
            <MdSwapHoriz aria-hidden="true" /> {tr('channel.detail.transfer')}
          </button>
        )}
        <button type="button" data-action="channel.subscribe" data-testid="channel-subscribe" disabled={subscribing} onClick={() => void toggleSubscription()}>
          {subscribing ? '...' : tr(subscribed ? 'channel.detail.unsubscribe' : 'channel.detail.subscribe')}
        </button>
        <button type="button" data-action="channel.share" data-testid="channel-share">
          {tr('channel.detail.share')}
        </button>
        {devMode && channel.hash && (
          <button
            type="button"
            data-action="app.inspect"
            data-testid="app-inspect"
            style={{ opacity: 0.5 }}
            onClick={() => channel.hash && modal.open(<DocumentInspector hash={channel.hash} />)}
          >
            <MdSearch aria-hidden="true" /> Inspect
          </button>
        )}
      </div>
      <section className="channel-detail-videos">
        <h3>{tr('channel.detail.videos')}</h3>
        {canCreateVideo && (
          <button type="button" data-action="channel.addVideo" data-testid="channel-addVideo" onClick={() => modal.open(<VideoPostComposer channel={channel} />)}>
            <MdAdd aria-hidden="true" /> {tr('channel.detail.createVideo')}
          </button>
        )}
        {loadingVideos ? (
          <p>{tr('channel.detail.loadingVideos')}</p>
        ) : videos.length > 0 ? (
          <div className="channel-detail-grid" data-testid="channel-videos">
            {videos.map((v, i) => (
              <VideoPost key={v.hash ? toHex(v.hash) : i} videoPost={v} channel={channel} compact />
            ))}
          </div>
        ) : (
          <p data-testid="channel-no-videos">{tr('channel.detail.noVideos')}</p>
        )}
      </section>
    </div>
  );
}
