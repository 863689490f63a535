// The panel of half-seen media: what is still in progress and what was
// recently finished, each resumed where the user stopped. It reads the
// positions when it opens and does not refresh on its own.
import { useEffect, useState } from 'react';
import { MdAudiotrack, MdMovie, MdPlayArrow, MdReplay } from 'react-icons/md';
import { useT } from '../i18n';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { listPlaybackPositions, type PlaybackItem } from '../features/playback/api';
import { formatTime, isFinished, splitPositions } from '../media/playback';
import { LoadingAudio } from './loading-audio';
import { VideoViewer } from './video-viewer';
import './media-players.css';

const LIST_LIMIT = 50;

function play(item: PlaybackItem, audioFallback: string): void {
  const modal = useViewStore.getState().modal;
  if (item.type === 'video') modal.open(<VideoViewer hash={item.hash} />);
  else if (item.type === 'audio') modal.open(<LoadingAudio hash={item.hash} name={item.name || audioFallback} type="audio/mpeg" />);
}

function Row({ item }: { item: PlaybackItem }) {
  const tr = useT();
  const duration = typeof item.duration === 'number' && item.duration > 0 ? item.duration : undefined;
  const percent = duration ? Math.round((item.progress / duration) * 100) : 0;
  const finished = isFinished(item);
  const playable = item.type === 'video' || item.type === 'audio';
  return (
    <li className="continue-row" data-testid="continue-watching-item">
      {item.type === 'audio' ? <MdAudiotrack /> : <MdMovie />}
      <div className="continue-row-body">
        <span className="continue-row-name" data-testid="continue-watching-name">
          {item.name || `${item.hash.slice(0, 8)}...`}
        </span>
        <div className="continue-row-bar">
          <div className="continue-row-fill" style={{ width: `${percent}%` }} />
        </div>
        <span className="continue-row-time" data-testid="continue-watching-time">
          {duration !== undefined ? `${formatTime(item.progress)} / ${formatTime(duration)}` : formatTime(item.progress)}
        </span>
      </div>
      {playable && (
        <button
          type="button"
          data-testid="continue-watching-play"
          title={finished ? tr('video.continue.watchAgain') : tr('video.continue.resume')}
          onClick={() => play(item, tr('video.continue.audioFallback'))}
        >
          {finished ? <MdReplay /> : <MdPlayArrow />}
        </button>
      )}
    </li>
  );
}

export function ContinueWatching() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const [items, setItems] = useState<PlaybackItem[] | null>(null);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    setItems(null);
    listPlaybackPositions(rpc, LIST_LIMIT).then(
      ([err, list]) => {
        if (!live) return;
        if (err) console.error('Failed to list playback positions:', err);
        setItems(!err && Array.isArray(list) ? list.filter((i) => i && typeof i.hash === 'string' && typeof i.progress === 'number') : []);
      },
      (e) => {
        console.error('Failed to list playback positions:', e);
        if (live) setItems([]);
      },
    );
    return () => {
      live = false;
    };
  }, [rpc]);

  const title = <h3>{tr('video.continue.title')}</h3>;
  if (items === null) {
    return (
      <div className="continue-watching" data-testid="continue-watching">
        {title}
        <p>{tr('common.loading')}</p>
      </div>
    );
  }
  const { inProgress, finished } = splitPositions(items);
  return (
    <div className="continue-watching" data-testid="continue-watching">
      {inProgress.length === 0 && finished.length === 0 ? (
        <>
          {title}
          <p data-testid="continue-watching-empty">{tr('video.continue.empty')}</p>
        </>
      ) : (
        <>
          {inProgress.length > 0 && (
            <section data-testid="continue-watching-in-progress">
              {title}
              <ul>
                {inProgress.map((item) => (
                  <Row key={item.hash} item={item} />
                ))}
              </ul>
            </section>
          )}
          {finished.length > 0 && (
            <section data-testid="continue-watching-finished">
              <h3>{tr('video.continue.recent')}</h3>
              <ul>
                {finished.map((item) => (
                  <Row key={item.hash} item={item} />
                ))}
              </ul>
            </section>
          )}
        </>
      )}
    </div>
  );
}
