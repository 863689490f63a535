// A channel's card in the channels grid.
import { currentTag, useT } from '../i18n';
import type { ChannelDoc } from './channel-composer';
import { LoadingImage } from './loading-image';
import { SharingBadge } from './sharing-indicator';
import './channels.css';

export function createdDate(time: number): string {
  return new Date(time).toLocaleDateString(currentTag(), { year: 'numeric', month: 'short', day: 'numeric' });
}

export function Channel({ channel, onClick }: { channel: ChannelDoc; onClick?(): void }) {
  const tr = useT();
  return (
    <div className="channel-card" data-testid="channel-card" onClick={() => onClick?.()}>
      {channel.banner?.hash && <LoadingImage hash={channel.banner.hash} size="720p" variant="banner" className="channel-card-banner" />}
      <div className="channel-card-body">
        {channel.avatar?.hash && <LoadingImage hash={channel.avatar.hash} size="square100" fallback="avatar" className="channel-card-avatar" />}
        <div className="channel-card-texts">
          <div className="channel-card-name" data-testid="channel-card-name">
            {channel.name ?? ''}
          </div>
          <div className="channel-card-description">{channel.description ?? ''}</div>
          <div className="channel-card-meta">
            {typeof channel.createdAt === 'number' && <span>{tr('channel.card.created', { date: createdDate(channel.createdAt) })}</span>}
            <SharingBadge sharePolicy={channel.share} />
          </div>
        </div>
      </div>
    </div>
  );
}
