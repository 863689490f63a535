// The audio player of attachments: plays from the media stream once the
// file is here, else offers its download; resumes at the saved position and
// saves where the user stopped when it goes away.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { MdDownload, MdErrorOutline, MdHourglassEmpty, MdMusicNote, MdPause, MdPlayArrow, MdSave } from 'react-icons/md';
import { useT } from '../i18n';
import { useMainStore } from '../store/main-store';
import { getPlaybackPosition, setPlaybackPosition } from '../features/playback/api';
import { useDownloadStatus } from '../media/download-status';
import { useFileHeld } from '../media/file-held';
import { useFileSaver } from '../media/file-saver';
import { formatTime } from '../media/playback';
import { hashHex, type HashLike } from '../media/media-url';
import './media-players.css';

export interface LoadingAudioProps {
  hash: HashLike;
  name: string;
  testId?: string;
  /** Accepted from callers; the stream carries its own type. */
  type?: string;
}

/** What the element reported of its media, kept for the save on leaving. */
interface Loaded {
  element: HTMLMediaElement;
  duration: number;
}

export function LoadingAudio({ hash, name, testId }: LoadingAudioProps) {
  const tr = useT();
  const hex = hashHex(hash);
  const rpc = useMainStore((s) => s.rpc);
  const videoSrc = useMainStore((s) => s.backend.videoSrc);
  const download = useDownloadStatus(hex, { priority: 1 });
  const { held, checkError } = useFileHeld(hex, download.status);
  const saver = useFileSaver(hex, name);
  const audio = useRef<HTMLAudioElement>(null);
  const loaded = useRef<Loaded | null>(null);
  const [resume, setResume] = useState<{ hex: string; at: number } | null>(null);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState(0);

  useEffect(() => {
    setResume(null);
    setCurrent(0);
    setDuration(0);
    setPlaying(false);
    if (!rpc) return;
    let live = true;
    getPlaybackPosition(rpc, hex).then(
      ([err, at]) => {
        if (live && !err && typeof at === 'number' && at > 0) setResume({ hex, at });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [rpc, hex]);

  // Seeks once both the metadata and the saved position are known.
  const resumeAt = resume?.hex === hex ? resume.at : 0;
  const sought = useRef<HTMLMediaElement | null>(null);
  useEffect(() => {
    const l = loaded.current;
    if (!l || resumeAt <= 0 || sought.current === l.element) return;
    sought.current = l.element;
    l.element.currentTime = resumeAt;
  }, [resumeAt, duration]);

  // Saves on leaving (unmount or another hash). A player whose metadata never
  // loaded would save 0 over the earlier position, so it saves nothing.
  useLayoutEffect(() => {
    if (!held) return;
    const element = audio.current;
    return () => {
      const l = loaded.current;
      if (!element || !l || l.element !== element || !rpc) return;
      void setPlaybackPosition(rpc, hex, element.currentTime, l.duration).catch(() => {});
    };
  }, [held, hex, rpc]);

  if (checkError) {
    return (
      <div className="audio-player error" data-testid={testId ?? `audio-player-${hex}`}>
        {tr('media.checkFailed')}
      </div>
    );
  }

  const failed = download.status === 'failed';
  const nopeer = download.status === 'nopeer';
  const icon = playing ? <MdPause /> : held ? <MdPlayArrow /> : download.isDownloading ? <MdHourglassEmpty /> : failed ? <MdErrorOutline /> : <MdDownload />;
  const press = () => {
    if (!held) {
      download.requestDownload({ retry: true });
      return;
    }
    const el = audio.current;
    if (!el) return;
    if (el.paused) el.play().catch(() => {});
    else el.pause();
  };

  return (
    <div className="audio-player" data-testid={testId ?? `audio-player-${hex}`}>
      <button type="button" className="audio-play" data-testid={`audio-play-${hex}`} onClick={press}>
        {icon}
      </button>
      <div className="audio-body">
        <div className="audio-name">
          <MdMusicNote />
          <span>{name}</span>
        </div>
        {held ? (
          <div className="audio-seek-row">
            <div
              className="audio-bar"
              data-testid="audio-seek"
              onClick={(e) => {
                const el = audio.current;
                if (!el || !(duration > 0)) return;
                const box = e.currentTarget.getBoundingClientRect();
                el.currentTime = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * duration;
              }}
            >
              <div className="audio-bar-fill" style={{ width: `${duration > 0 ? (current / duration) * 100 : 0}%` }} />
            </div>
            <span className="audio-time" data-testid="audio-time">
              {formatTime(current)} / {formatTime(duration)}
            </span>
          </div>
        ) : download.isDownloading ? (
          <div className="audio-status">
            <div className="audio-bar">
              <div className="audio-bar-fill" style={{ width: `${download.progress * 100}%` }} />
            </div>
            <span>{tr('media.downloading', { percent: Math.round(download.progress * 100) })}</span>
          </div>
        ) : (
          <span className="audio-status" data-testid="audio-status">
            {nopeer ? (download.errorReason ?? tr('media.lookingForPeers')) : failed ? tr('media.downloadFailedRetry') : tr('media.clickToDownload')}
          </span>
        )}
      </div>
      {held && saver.canExport && (
        <button type="button" className="audio-save" title={tr('media.audio.save')} data-testid={`audio-save-${hex}`} onClick={() => void saver.save()}>
          <MdSave />
        </button>
      )}
      {held && (
        <audio
          key={hex}
          ref={audio}
          src={videoSrc(hex)}
          preload="metadata"
          data-testid="audio-element"
          onLoadedMetadata={(e) => {
            const element = e.currentTarget;
            loaded.current = { element, duration: element.duration };
            setDuration(element.duration);
          }}
          onTimeUpdate={(e) => setCurrent(e.currentTarget.currentTime)}
          onSeeked={(e) => setCurrent(e.currentTarget.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => setPlaying(false)}
        />
      )}
    </div>
  );
}
