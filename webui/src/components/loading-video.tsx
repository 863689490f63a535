// A video's thumbnail: a play button once the file is here, else the
// download's state with its ring; inline, a held video plays in place.
import { MdDownload, MdErrorOutline, MdHourglassEmpty, MdPlayArrow } from 'react-icons/md';
import { useT } from '../i18n';
import { useMainStore } from '../store/main-store';
import { useDownloadStatus } from '../media/download-status';
import { useFileHeld } from '../media/file-held';
import { hashHex, type HashLike } from '../media/media-url';
import './media-players.css';

export interface LoadingVideoProps {
  hash: HashLike;
  name?: string;
  type?: string;
  onPlay?(): void;
  poster?: HashLike | null;
  inline?: boolean;
}

/** Length of the ring's circle (radius 15.5). */
export const RING_LENGTH = 97.4;

export function LoadingVideo({ hash, name, type, onPlay, poster, inline }: LoadingVideoProps) {
  const tr = useT();
  const hex = hashHex(hash);
  const media = useMainStore((s) => s.backend);
  const download = useDownloadStatus(hex, { priority: 1 });
  const { held, checkError } = useFileHeld(hex, download.status);

  if (checkError) {
    return (
      <div className="video-thumb error" data-testid="video-check-failed">
        {tr('media.checkFailed')}
      </div>
    );
  }
  if (inline && held) {
    return <video className="video-inline" data-testid="video-inline" controls playsInline preload="metadata" src={`${media.videoSrc(hex)}#t=0.1`} />;
  }

  const failed = download.status === 'failed';
  const nopeer = download.status === 'nopeer';
  const downloading = download.isDownloading;
  const click = () => {
    if (held) onPlay?.();
    else if (!downloading) download.requestDownload({ retry: true });
  };
  const background = poster ? { backgroundImage: `url("${media.imgSrc(poster, { size: '720p' })}")` } : undefined;

  return (
    <div className={`video-thumb${poster ? ' with-poster' : ''}`} style={background} data-testid="video-thumbnail">
      {!poster && (
        <div className="video-thumb-label">
          <span>{name}</span>
          <span className="video-thumb-type">{type}</span>
        </div>
      )}
      <button type="button" className="video-thumb-play" data-testid="video-thumbnail-play" onClick={click}>
        {held ? (
          <MdPlayArrow />
        ) : downloading ? (
          <span className="video-ring">
            <svg viewBox="0 0 36 36" data-testid="video-ring">
              <circle cx="18" cy="18" r="15.5" fill="none" strokeWidth="3" className="video-ring-track" />
              <circle
                cx="18"
                cy="18"
                r="15.5"
                fill="none"
                strokeWidth="3"
                className="video-ring-fill"
                strokeDasharray={`${download.progress * RING_LENGTH} ${RING_LENGTH}`}
              />
            </svg>
            <span data-testid="video-percent">{Math.round(download.progress * 100)}</span>
          </span>
        ) : failed ? (
          <MdErrorOutline />
        ) : nopeer ? (
          <MdHourglassEmpty />
        ) : (
          <MdDownload />
        )}
      </button>
      <div className="video-thumb-prompts" data-testid="video-prompts">
        {!held && !downloading && !failed && <span>{tr('media.clickToDownload')}</span>}
        {nopeer && <span>{tr('media.lookingForPeers')}</span>}
        {failed && <span>{tr('media.downloadFailedRetry')}</span>}
      </div>
    </div>
  );
}
