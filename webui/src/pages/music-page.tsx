// The Music view: the playlists the identity is a member of, the selected
// playlist's tracks, adding audio files as tracks (the button or a drop on
// the detail), removing and reordering them, and the player bar that plays
// them one after another, fetching a track from peers when this device does
// not hold it. Playback follows the track, not its position: removing or
// moving other tracks keeps the same one playing.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { MdAutorenew, MdDelete, MdDownload, MdDragIndicator, MdLibraryMusic, MdMusicNote, MdPause, MdPlayArrow, MdSearch, MdSkipNext, MdSkipPrevious } from 'react-icons/md';
import { t as translate, useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { PLATFORM } from '../platform/platform';
import { listPlaylists } from '../features/playlists/api';
import { pickFiles } from '../features/files/commands';
import { ingestBrowserFile } from '../files/ingest';
import { useDownloadStatus } from '../media/download-status';
import { useFileHeld } from '../media/file-held';
import { hashHex, type HashLike } from '../media/media-url';
import { MasterDetail } from '../components/master-detail';
import { SwipeRow, type SwipeAction } from '../components/swipe-row';
import { CollectionHeader, CollectionSidebar, hexOf, inspect, isMap, listOf, textOf, useCollections, type CollectionKind, type CollectionRecord } from './collection-list';

const PLAYLISTS: CollectionKind = {
  type: 'playlist',
  itemField: 'tracks',
  list: listPlaylists,
  stem: 'playlist',
  sidebarTestId: 'music-sidebar',
  emptyTestId: 'playlists-empty',
  keys: {
    title: 'music.title',
    placeholder: 'music.create.placeholder',
    empty: 'music.empty',
    count: 'music.playlist.trackCount',
    inspect: 'music.playlist.inspect',
    createError: 'music.error.createPlaylist',
    deleteError: 'music.error.deletePlaylist',
  },
  logs: { load: 'Error loading playlists:', create: 'Error creating playlist:', delete: 'Delete playlist error:' },
};

/** What the system picker offers where it is used. */
export const TRACK_PICKER_FILTERS: readonly string[] = ['mp3', 'm4a', 'aac', 'wav', 'flac', 'ogg'];

/** Seconds as "m:ss"; "--:--" when unknown. */
export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '--:--';
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** A track's title from its file name: everything before the last dot (a name that only starts with one stays whole). */
export function trackTitle(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

/**
 * Where the playing track is after the track at `from` was moved to `to`:
 * the moved track itself goes to `to`; others shift by one when it passed them.
 */
export function followMove(current: number, from: number, to: number): number {
  if (current === from) return to;
  if (from < current && to >= current) return current - 1;
  if (from > current && to <= current) return current + 1;
  return current;
}

export interface Track {
  title?: unknown;
  artist?: unknown;
  duration?: unknown;
  file?: { hash?: HashLike; name?: unknown; type?: unknown };
  [field: string]: unknown;
}

const asTrack = (entry: unknown): Track => (isMap(entry) ? (entry as Track) : {});

function trackHex(track: Track): string | null {
  const hash = track.file?.hash;
  if (typeof hash === 'string' ? /^[0-9a-fA-F]{64}$/.test(hash) : hash instanceof Uint8Array || hash instanceof Identifier) return hashHex(hash as HashLike);
  return null;
}

interface StoredFile {
  hash: string;
  name: string;
  type: string;
}

export function MusicPage() {
  const t = useT();
  const playlists = useCollections(PLAYLISTS);
  const current = playlists.current;
  const tracks = current ? listOf(current.tracks) : [];
  const [currentIndex, setCurrentIndex] = useState<number | null>(null);
  // Counts moves to another track (a click, next, previous), so that two
  // entries of one file in a row each get a player of their own; removing
  // or moving other tracks keeps the player.
  const [moves, setMoves] = useState(0);
  const playAt = (index: number | null) => {
    if (index !== currentIndex) setMoves((n) => n + 1);
    setCurrentIndex(index);
  };
  const [uploading, setUploading] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [dragFrom, setDragFromState] = useState<number | null>(null);
  const [dragOver, setDragOver] = useState<number | null>(null);
  // Read by the drop handlers of one event, before a re-render.
  const dragFromRef = useRef<number | null>(null);
  const setDragFrom = (i: number | null) => {
    dragFromRef.current = i;
    setDragFromState(i);
  };
  const fileInput = useRef<HTMLInputElement>(null);
  const rows = useRef<Record<number, HTMLElement | null>>({});

  const currentHex = current ? hexOf(current) : null;
  // A playlist that went away takes its playback with it.
  useEffect(() => {
    if (currentHex === null) setCurrentIndex(null);
  }, [currentHex]);
  const playingIndex = currentIndex !== null && currentIndex < tracks.length ? currentIndex : null;
  const toast = () => useViewStore.getState().toast;

  const addTrack = async (file: StoredFile) => {
    const { rpc, identity } = useMainStore.getState();
    if (!rpc || !identity || !current) return;
    const entry = { title: trackTitle(file.name), artist: '', file: { hash: Identifier.fromHex(file.hash).bytes, name: file.name, type: file.type } };
    await playlists.edit(current, { $push: { tracks: entry } }, 'music.error.addTrack', 'Edit error:');
  };

  const uploadOne = async (file: File) => {
    setUploading(true);
    try {
      let record;
      try {
        record = await ingestBrowserFile(file);
      } catch (e) {
        console.error('Upload error:', e);
        toast().error(translate('music.error.upload'), e);
        return;
      }
      await addTrack({ hash: record.hash, name: file.name, type: file.type || record.type });
    } finally {
      setUploading(false);
    }
  };

  const uploadAll = async (files: readonly File[]) => {
    for (const file of files) await uploadOne(file);
  };

  const addByPicker = async () => {
    setUploading(true);
    try {
      const records = await pickFiles(true, TRACK_PICKER_FILTERS);
      for (const record of Array.isArray(records) ? records : []) await addTrack(record);
    } catch (e) {
      console.error('Pick error:', e);
      toast().error(translate('music.error.upload'), e);
    } finally {
      setUploading(false);
    }
  };

  const removeTrack = async (playlist: CollectionRecord, index: number) => {
    // By position, so that of two entries of one file only the chosen one goes.
    const rest = listOf(playlist.tracks).filter((_, i) => i !== index);
    if (!(await playlists.edit(playlist, { $set: { tracks: rest } }, 'music.error.removeTrack', 'Remove track error:'))) return;
    playlists.setItems(playlist, rest);
    setCurrentIndex((p) => (p === null || p === index ? null : p > index ? p - 1 : p));
  };

  const resetDrag = () => {
    setDragFrom(null);
    setDragOver(null);
  };

  const dropOnTrack = async (to: number) => {
    const from = dragFromRef.current;
    resetDrag();
    const { rpc, identity } = useMainStore.getState();
    if (from === null || from === to || !current || !rpc || !identity) return;
    const order = [...tracks];
    const [moved] = order.splice(from, 1);
    order.splice(to, 0, moved);
    const playlist = current;
    if (!(await playlists.edit(playlist, { $set: { tracks: order } }, 'music.error.reorder', 'Reorder error:'))) return;
    // The list and the playing index change together, so the player never sees another track in between.
    playlists.setItems(playlist, order);
    setCurrentIndex((p) => (p === null ? null : followMove(p, from, to)));
  };

  const onDetailDragOver = (e: DragEvent) => {
    if (!current) return;
    e.preventDefault();
    if (dragFromRef.current === null) setDropping(true);
  };
  const onDetailDrop = (e: DragEvent) => {
    if (!current) return;
    e.preventDefault();
    setDropping(false);
    if (dragFromRef.current !== null) {
      resetDrag();
      return;
    }
    void uploadAll([...e.dataTransfer.files].filter((f) => f.type.startsWith('audio/')));
  };

  // A row's click selects it, and stops playback even when it was selected already.
  const select = (hex: string) => {
    playlists.select(hex);
    setCurrentIndex(null);
  };
  const deleted = (row: CollectionRecord) => {
    if (hexOf(row) === currentHex) setCurrentIndex(null);
  };

  const canRemove = current ? playlists.can(current, 'tracks.remove') : false;
  const trackActions = (playlist: CollectionRecord, i: number): SwipeAction[] => {
    const out: SwipeAction[] = [{ icon: <MdSearch />, label: t('music.track.inspect'), testid: `track-inspect-${i}`, onClick: () => inspect(playlist) }];
    if (canRemove) out.push({ icon: <MdDelete />, label: t('common.remove'), testid: `track-remove-${i}`, danger: true, onClick: () => void removeTrack(playlist, i) });
    return out;
  };

  const content = !current ? (
    <p className="collection-empty" data-testid="no-playlist-selected">
      {t('music.detail.noSelection')}
    </p>
  ) : (
    <>
      <CollectionHeader row={current} membersKey="music.detail.members" membersTestId="playlist-members-button" onMembers={() => playlists.openMembers(current)}>
        <button type="button" className="primary" data-testid="add-track-button" disabled={uploading} onClick={() => (PLATFORM.iOS ? void addByPicker() : fileInput.current?.click())}>
          {uploading ? t('music.detail.uploading') : t('music.detail.addTrack')}
        </button>
        <input
          ref={fileInput}
          type="file"
          accept="audio/*"
          multiple
          hidden
          data-testid="track-file-input"
          onChange={(e) => {
            const input = e.currentTarget;
            void uploadAll([...(input.files ?? [])]).then(() => {
              input.value = '';
            });
          }}
        />
      </CollectionHeader>
      {tracks.length === 0 ? (
        <p className="collection-empty" data-testid="tracks-empty">
          {t('music.detail.empty')}
        </p>
      ) : (
        <ol className="track-list" data-testid="track-list">
          {tracks.map((entry, i) => {
            const track = asTrack(entry);
            const artist = textOf(track.artist);
            const classes = ['track-row', i === playingIndex ? 'current' : '', dragFrom !== null && i === dragOver ? 'drag-over' : ''].filter(Boolean).join(' ');
            return (
              <li
                key={i}
                ref={(el) => {
                  rows.current[i] = el;
                }}
                className={classes}
                data-testid={`track-item-${i}`}
                onDragOver={(e) => {
                  if (dragFromRef.current === null) return;
                  e.preventDefault();
                  setDragOver(i);
                }}
                onDrop={(e) => {
                  if (dragFromRef.current === null) return;
                  e.preventDefault();
                  e.stopPropagation();
                  void dropOnTrack(i);
                }}
              >
                <SwipeRow actions={trackActions(current, i)}>
                  <div className="track-row-content">
                    <span
                      className="track-handle"
                      draggable="true"
                      data-testid={`track-handle-${i}`}
                      onDragStart={(e) => {
                        e.dataTransfer.effectAllowed = 'move';
                        e.dataTransfer.setData('text/plain', String(i));
                        setDragFrom(i);
                      }}
                      onDragEnd={resetDrag}
                    >
                      <MdDragIndicator aria-hidden="true" />
                    </span>
                    <div className="track-info" data-testid={`track-select-${i}`} onClick={() => playAt(i)}>
                      <span className="track-number">{i === playingIndex ? <MdMusicNote className="track-now" aria-hidden="true" /> : i + 1}</span>
                      <span className="track-title">{textOf(track.title) ?? ''}</span>
                      {artist && <span className="track-artist">{artist}</span>}
                      <span className="track-duration">{formatDuration(track.duration)}</span>
                    </div>
                  </div>
                </SwipeRow>
              </li>
            );
          })}
        </ol>
      )}
    </>
  );

  const detail = (
    <div
      className={dropping ? 'collection-detail drag-over' : 'collection-detail'}
      data-testid="music-detail"
      onDragOver={onDetailDragOver}
      onDragLeave={() => setDropping(false)}
      onDrop={onDetailDrop}
    >
      {content}
    </div>
  );

  const playingTrack = playingIndex !== null ? asTrack(tracks[playingIndex]) : null;
  const playingHex = playingTrack ? trackHex(playingTrack) : null;

  return (
    <div className="collection-page music-page" data-testid="music-page">
      <MasterDetail
        testId="music"
        selected={current !== null}
        onBack={() => playlists.select(null)}
        master={<CollectionSidebar kind={PLAYLISTS} collections={playlists} icon={<MdLibraryMusic />} onSelect={select} onDeleted={deleted} />}
        detail={detail}
      />
      {playingTrack && playingIndex !== null && playingHex && (
        <PlayerBar
          key={`${playingHex}:${moves}`}
          track={playingTrack}
          trackIndex={playingIndex}
          trackCount={tracks.length}
          onNext={() => playAt(playingIndex + 1 < tracks.length ? playingIndex + 1 : null)}
          onPrev={() => playingIndex > 0 && playAt(playingIndex - 1)}
          onTrackClick={() => rows.current[playingIndex]?.scrollIntoView({ behavior: 'smooth', block: 'nearest' })}
        />
      )}
    </div>
  );
}

export interface PlayerBarProps {
  track: Track;
  trackIndex: number;
  trackCount: number;
  onNext(): void;
  onPrev(): void;
  onTrackClick(): void;
}

/** Plays one track from the media stream once the file is here, asking peers for it at once when it is not. */
export function PlayerBar({ track, trackIndex, trackCount, onNext, onPrev, onTrackClick }: PlayerBarProps) {
  const hex = trackHex(track) ?? '';
  const videoSrc = useMainStore((s) => s.backend.videoSrc);
  const download = useDownloadStatus(hex, { priority: 1 });
  const { held: available, checked } = useFileHeld(hex, download.status);
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);
  const { requestDownload } = download;

  useEffect(() => {
    if (checked && !available && !download.isDownloading) requestDownload();
  }, [checked, available, download.isDownloading, requestDownload]);

  useEffect(() => {
    if (available) audio.current?.play().catch(() => {});
  }, [available]);

  const press = () => {
    if (!available) {
      requestDownload();
      return;
    }
    const el = audio.current;
    if (!el) return;
    if (el.paused) el.play().catch(() => {});
    else el.pause();
  };

  const known = duration !== null && Number.isFinite(duration) && duration > 0;
  const icon = playing ? (
    <MdPause data-icon="pause" />
  ) : available ? (
    <MdPlayArrow data-icon="play" />
  ) : download.isDownloading ? (
    <MdAutorenew className="player-spin" data-icon="downloading" />
  ) : (
    <MdDownload data-icon="download" />
  );
  const artist = textOf(track.artist);

  return (
    <div className="player-bar" data-testid="player-bar">
      <div className="player-controls">
        <button type="button" data-testid="player-prev" aria-label={translate('media.viewer.previous')} disabled={trackIndex === 0} onClick={onPrev}>
          <MdSkipPrevious aria-hidden="true" />
        </button>
        <button type="button" className="player-play" data-testid="player-play" onClick={press}>
          {icon}
        </button>
        <button type="button" data-testid="player-next" aria-label={translate('media.viewer.next')} disabled={trackIndex >= trackCount - 1} onClick={onNext}>
          <MdSkipNext aria-hidden="true" />
        </button>
      </div>
      <div className="player-track" data-testid="player-track" onClick={onTrackClick}>
        <span className="player-title">{textOf(track.title) ?? ''}</span>
        {artist && <span className="player-artist">{artist}</span>}
      </div>
      <span className="player-time" data-testid="player-time">
        {formatDuration(time)}
      </span>
      <div
        className="player-seek"
        data-testid="player-seek"
        onClick={(e) => {
          const el = audio.current;
          if (!el || !known) return;
          const box = e.currentTarget.getBoundingClientRect();
          el.currentTime = ((e.clientX - box.left) / box.width) * (duration as number);
        }}
      >
        <div className="player-seek-fill" style={{ width: `${known ? Math.min(100, (time / (duration as number)) * 100) : 0}%` }} />
      </div>
      <span className="player-duration" data-testid="player-duration">
        {formatDuration(known ? duration : track.duration)}
      </span>
      {download.isDownloading && (
        <div className="player-download" data-testid="player-download">
          <div className="player-download-fill" style={{ width: `${Math.round(download.progress * 100)}%` }} />
        </div>
      )}
      {available && (
        <audio
          ref={audio}
          src={videoSrc(hex)}
          preload="metadata"
          data-testid="player-audio"
          onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
          onDurationChange={(e) => setDuration(e.currentTarget.duration)}
          onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
          onSeeked={(e) => setTime(e.currentTarget.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => {
            setPlaying(false);
            onNext();
          }}
        />
      )}
    </div>
  );
}
