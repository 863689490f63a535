// A video post, in full (the channel's banner, the player, the texts, the
// post's buttons and its comment discussion) or compact (a thumbnail beside
// the title, for grids). The screens that show a post pass a fresh one
// after each change; the post itself follows no signal.
import { MdEdit, MdLink, MdPlayArrow, MdSearch } from 'react-icons/md';
import { useEffect, useState } from 'react';
import type { DiscussionRecord } from '../features/discussions/api';
import { discussionOfPost } from '../features/video-posts/api';
import { currentTag, relativeTime, useT } from '../i18n';
import { binEquals, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import type { ChannelDoc } from './channel-composer';
import { DiscussionDetail } from './discussion-detail';
import { DocumentInspector } from './document-inspector';
import { LoadingImage } from './loading-image';
import { LoadingVideo } from './loading-video';
import { SharingBadge } from './sharing-indicator';
import { VideoPostComposer, type VideoPostDoc } from './video-post-composer';
import { VideoViewer } from './video-viewer';
import './channels.css';

export interface VideoPostProps {
  videoPost: VideoPostDoc;
  channel?: ChannelDoc | null;
  onUserClick?(uid: VideoPostDoc['uid']): void;
  onChannelClick?(channel: ChannelDoc): void;
  hideChannelBanner?: boolean;
  compact?: boolean;
  showChannelInfo?: boolean;
}

/** Whole minutes, a colon, and the seconds left over on two digits: 125 → "2:05". */
export function formatDuration(seconds: number): string {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function postDate(time: number): string {
  return new Date(time).toLocaleString(currentTag(), { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** The post's comment discussion, asked again when the post or the connection changes. */
function usePostDiscussion(hash: VideoPostDoc['hash']): DiscussionRecord | null {
  const rpc = useMainStore((s) => s.rpc);
  const hex = hash ? toHex(hash) : null;
  const [discussion, setDiscussion] = useState<DiscussionRecord | null>(null);
  useEffect(() => {
    setDiscussion(null);
    if (!rpc || !hash) return;
    let live = true;
    discussionOfPost(rpc, hash).then(
      ([err, found]) => {
        if (live && !err && found && typeof found === 'object') setDiscussion(found as DiscussionRecord);
      },
      (e) => console.debug('No discussion found for video:', e),
    );
    return () => {
      live = false;
    };
    // The hash's text stands for the hash.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hex, rpc]);
  return discussion;
}

function ChannelChip({ channel, onClick }: { channel: ChannelDoc; onClick?(channel: ChannelDoc): void }) {
  return (
    <span className="video-post-channel" data-testid="video-post-channel" onClick={() => onClick?.(channel)}>
      <LoadingImage hash={channel.avatar?.hash ?? null} size="square100" fallback="avatar" />
      <span>{channel.name ?? ''}</span>
    </span>
  );
}

export function VideoPost({ videoPost, channel, onUserClick, onChannelClick, hideChannelBanner, compact, showChannelInfo }: VideoPostProps) {
  const tr = useT();
  const identity = useMainStore((s) => s.identity);
  const contactMap = useMainStore((s) => s.contactMap);
  const devMode = useDevMode();
  const discussion = usePostDiscussion(videoPost.hash);
  const video = videoPost.videoFile;
  if (!video || !video.hash) {
    console.error('VideoPost: Invalid data structure', videoPost);
    return <div className="video-post-invalid">{tr('video.post.invalid')}</div>;
  }
  const poster = videoPost.bannerImage?.hash ?? null;
  const watch = () => useViewStore.getState().modal.open(<VideoViewer hash={video.hash} poster={poster} name={video.name} />, { fullScreen: true });
  const thumbnail = <LoadingVideo hash={video.hash} name={video.name} type={video.type} poster={poster} onPlay={watch} />;
  const title = videoPost.title ?? '';

  if (compact) {
    return (
      <div className="video-post-compact" data-testid="video-post-compact">
        <div className="video-post-compact-thumbnail" data-testid="video-post-compact-thumbnail">
          {thumbnail}
        </div>
        <div className="video-post-compact-info" data-testid="video-post-compact-info">
          <div className="video-post-compact-title">{title}</div>
          <div className="video-post-compact-meta">
            {showChannelInfo && channel && <ChannelChip channel={channel} onClick={onChannelClick} />}
            {showChannelInfo && channel && typeof videoPost.createdAt === 'number' && ' • '}
            {typeof videoPost.createdAt === 'number' && <span>{relativeTime(videoPost.createdAt)}</span>}
          </div>
        </div>
      </div>
    );
  }

  const author = videoPost.uid ? contactMap[toHex(videoPost.uid)] : undefined;
  const authorName = typeof author?.name === 'string' && author.name ? author.name : tr('common.unknown');
  const own = !!(identity && videoPost.uid && binEquals(identity.uid, videoPost.uid));
  const tags = Array.isArray(videoPost.tags) ? videoPost.tags : [];
  const duration = typeof video.duration === 'number' ? video.duration : null;
  const resolution = typeof video.resolution === 'string' && video.resolution ? video.resolution : null;

  return (
    <div className="video-post" data-testid="video-post">
      {!hideChannelBanner && channel?.banner?.hash && (
        <div className="video-post-banner">
          <LoadingImage hash={channel.banner.hash} size="1080p" variant="banner" />
          <div className="video-post-banner-overlay" data-testid="video-post-banner-overlay" />
        </div>
      )}
      <div className="video-post-content" data-testid="video-post-content">
        <h1>{title}</h1>
        <div className="video-post-meta">
          {channel && <ChannelChip channel={channel} onClick={onChannelClick} />}
          <span className="video-post-author" data-testid="video-post-author" onClick={() => onUserClick?.(videoPost.uid)}>
            {authorName}
          </span>
          {typeof videoPost.createdAt === 'number' && <span className="video-post-date">{postDate(videoPost.createdAt)}</span>}
          <SharingBadge sharePolicy={videoPost.share} />
        </div>
        <div className="video-post-player" data-testid="video-post-player">
          {thumbnail}
          {duration !== null && <div data-testid="video-post-duration">{tr('video.post.duration', { duration: formatDuration(duration) })}</div>}
        </div>
        <div className="video-post-description" data-testid="video-post-description">
          {videoPost.description ?? ''}
        </div>
        {tags.length > 0 && (
          <div className="video-post-tags" data-testid="video-post-tags">
            {tags.map((t) => (
              <span key={t} className="video-post-tag">
                #{t}
              </span>
            ))}
          </div>
        )}
        {resolution !== null && (
          <div className="video-post-info" data-testid="video-post-info">
            {tr('video.post.resolution', { resolution })}
          </div>
        )}
        <div className="video-post-buttons">
          <button type="button" data-action="video.play" data-testid="video-play" onClick={watch}>
            <MdPlayArrow aria-hidden="true" /> {tr('video.post.watch')}
          </button>
          {own && (
            <button
              type="button"
              data-action="video.edit"
              data-testid="video-edit"
              onClick={() => useViewStore.getState().modal.open(<VideoPostComposer videoPost={videoPost} />)}
            >
              <MdEdit aria-hidden="true" /> {tr('common.edit')}
            </button>
          )}
          <button type="button" data-action="video.share" data-testid="video-share">
            <MdLink aria-hidden="true" /> {tr('common.share')}
          </button>
          {devMode && videoPost.hash && (
            <button
              type="button"
              data-action="app.inspect"
              data-testid="app-inspect"
              style={{ opacity: 0.5 }}
              onClick={() => videoPost.hash && useViewStore.getState().modal.open(<DocumentInspector hash={videoPost.hash} />)}
            >
              <MdSearch aria-hidden="true" /> Inspect
            </button>
          )}
        </div>
        {discussion && (
          <div className="video-post-discussion" data-testid="video-post-discussion">
            <DiscussionDetail discussion={discussion} />
          </div>
        )}
      </div>
    </div>
  );
}
