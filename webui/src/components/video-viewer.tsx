// The full video viewer on the modal stack: straight into the player when
// the file is here, else it downloads the file first (ahead of thumbnails)
// and switches to the player when the download completes or a poll finds
// the file, whichever comes first.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { MdDownload, MdErrorOutline, MdSave } from 'react-icons/md';
import { currentTag, useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { getFile } from '../features/files/api';
import { addTransfers } from '../features/transfers/api';
import { getPlaybackPosition, setPlaybackPosition } from '../features/playback/api';
import { useFileSaver } from '../media/file-saver';
import { hashHex, type HashLike } from '../media/media-url';
import './media-players.css';

/** How often a download in progress is checked for the file. */
export const VIEWER_POLL_MS = 2000;
const VIEWER_PRIORITY = 5;

export interface VideoViewerProps {
  hash: HashLike;
  poster?: HashLike | null;
  name?: string;
}

export function VideoViewer({ hash, poster, name }: VideoViewerProps) {
  const tr = useT();
  const hex = hashHex(hash);
  const rpc = useMainStore((s) => s.rpc);
  const media = useMainStore((s) => s.backend);
  const entry = useMainStore((s) => s.transfer.download.active[hex]);
  const fileName = name ?? `video-${hex.slice(0, 8)}.mp4`;
  const saver = useFileSaver(hex, fileName);
  const [state, setState] = useState({ checking: true, isDownloaded: false, isDownloading: false, error: null as string | null });
  const run = useRef(0);

  const check = useCallback(async () => {
    if (!rpc) return;
    const mine = ++run.current;
    const live = () => mine === run.current;
    setState({ checking: true, isDownloaded: false, isDownloading: false, error: null });
    try {
      const [err, info] = await getFile(rpc, Identifier.fromHex(hex));
      if (!live()) return;
      if (!err && info?.content === true) {
        setState({ checking: false, isDownloaded: true, isDownloading: false, error: null });
        return;
      }
      setState((s) => ({ ...s, isDownloading: true }));
      const [addErr] = await addTransfers(rpc, [hex], VIEWER_PRIORITY);
      if (!live()) return;
      if (addErr) {
        setState({ checking: false, isDownloaded: false, isDownloading: false, error: tr('video.viewer.downloadFailed', { error: addErr.msg || tr('common.unknown') }) });
        return;
      }
      setState((s) => ({ ...s, checking: false }));
    } catch (e) {
      console.error('Error checking/downloading file:', e);
      if (live()) setState({ checking: false, isDownloaded: false, isDownloading: false, error: tr('video.viewer.loadFailed') });
    }
  }, [rpc, hex, tr]);

  useEffect(() => {
    void check();
    return () => {
      run.current++;
    };
  }, [check]);

  const status = typeof entry?.status === 'string' ? entry.status : undefined;
  const completed = status === 'completed';
  const downloading = !state.isDownloaded && !completed && (state.isDownloading || entry !== undefined);
  const held = state.isDownloaded || completed;
  const progress = typeof entry?.progress === 'number' ? entry.progress : 0;

  // The poll runs only between the start of a download and the file being here.
  const polling = downloading && !held && !state.error && !state.checking;
  useEffect(() => {
    if (!polling || !rpc) return;
    let live = true;
    const timer = setInterval(() => {
      getFile(rpc, Identifier.fromHex(hex)).then(
        ([err, info]) => {
          if (live && !err && info?.content === true) setState((s) => ({ ...s, isDownloaded: true, isDownloading: false }));
        },
        () => {},
      );
    }, VIEWER_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [polling, rpc, hex]);

  let body;
  if (state.error) {
    body = (
      <div className="video-viewer-box" data-testid="video-viewer-error">
        <MdErrorOutline />
        <span>{state.error}</span>
        <button type="button" data-testid="video-viewer-retry" onClick={() => void check()}>
          {tr('common.retry')}
        </button>
      </div>
    );
  } else if (state.checking) {
    body = <div className="video-viewer-box">{tr('video.viewer.checking')}</div>;
  } else if (held) {
    body = (
      <div className="video-viewer-held">
        <VideoViewerPlayer hash={Identifier.fromHex(hex)} />
        {saver.canExport && (
          <button type="button" title={tr('video.viewer.save')} data-testid="video-viewer-save" onClick={() => void saver.save()}>
            <MdSave />
          </button>
        )}
      </div>
    );
  } else if (downloading) {
    const background = poster ? { backgroundImage: `url("${media.imgSrc(poster, { size: '720p' })}")` } : undefined;
    body = (
      <div className="video-viewer-box downloading" style={background} data-testid="video-viewer-downloading">
        <MdDownload />
        <span>{tr('video.viewer.downloading')}</span>
        <div className="video-viewer-bar">
          <div className="video-viewer-bar-fill" style={{ width: `${progress * 100}%` }} />
        </div>
        <span data-testid="video-viewer-progress">{new Intl.NumberFormat(currentTag(), { style: 'percent', maximumFractionDigits: 0 }).format(progress)}</span>
      </div>
    );
  } else {
    body = <div className="video-viewer-box">{tr('common.loading')}</div>;
  }
  return (
    <div className="video-viewer" data-testid="video-viewer">
      {body}
    </div>
  );
}

export function VideoViewerPlayer({ hash }: { hash: HashLike }) {
  const hex = hashHex(hash);
  const rpc = useMainStore((s) => s.rpc);
  const media = useMainStore((s) => s.backend);
  const video = useRef<HTMLVideoElement>(null);
  const resume = useRef(0);
  const loaded = useRef<{ duration: number } | null>(null);

  useEffect(() => {
    resume.current = 0;
    if (!rpc) return;
    let live = true;
    getPlaybackPosition(rpc, hex).then(
      ([err, at]) => {
        if (!live || err || typeof at !== 'number') return;
        resume.current = at;
        // The metadata may have come first.
        if (loaded.current && video.current && at > 0) video.current.currentTime = at;
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [rpc, hex]);

  // Saves when the viewer closes. Before the metadata the time is still 0,
  // which would replace the position saved earlier, so nothing is saved then.
  useLayoutEffect(() => {
    return () => {
      const element = video.current;
      if (!element || !element.isConnected) {
        console.warn('Failed saving video current time. Video element not found.');
        return;
      }
      const l = loaded.current;
      if (!l || !rpc) return;
      void setPlaybackPosition(rpc, hex, element.currentTime, l.duration).catch(() => {});
    };
  }, [rpc, hex]);

  return (
    <video
      key={hex}
      ref={video}
      className="video-viewer-player"
      data-testid="video-viewer-player"
      controls
      preload="metadata"
      onLoadedMetadata={(e) => {
        const element = e.currentTarget;
        loaded.current = { duration: element.duration };
        if (resume.current > 0) element.currentTime = resume.current;
      }}
      onTimeUpdate={(e) => {
        const t = e.currentTarget.currentTime;
        if (t !== 0) resume.current = t;
      }}
    >
      <source src={media.videoSrc(hex)} type="video/mp4" />
    </video>
  );
}
