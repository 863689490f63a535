// The transfers panel: this device's downloads and uploads with progress,
// status, retry and cancel and, per download, its event log. Opened on the
// aside from a media element's status (focused on that file), or drawn
// bare in the settings. Everything but the open logs follows the main store.
import { useState } from 'react';
import { MdCancel, MdList, MdPerson, MdRefresh } from 'react-icons/md';
import { useT, type Translate } from '../i18n';
import { useMainStore, type DownloadRecord, type UploadProgress } from '../store/main-store';
import './transfer.css';

const RANK: Record<string, number> = { active: 0, queued: 1, nopeer: 2, failed: 3, completed: 4 };
const rank = (status: unknown) => RANK[String(status)] ?? 5;

export interface TransferRow {
  hash?: string;
  status?: string;
  progress?: number;
  name?: string;
  filename?: string;
  retryCount?: number;
  errorReason?: string;
  peer?: { ruid?: unknown };
  ruid?: string;
  log?: { time: number; event: string; message?: string; peer?: string }[];
}

const short = (hash: string) => `${hash.slice(0, 8)}...${hash.slice(-8)}`;

/** Downloads in display order: the focused one first, then by status rank, ties kept as held. */
export function downloadRows(active: Readonly<Record<string, DownloadRecord>>, filterHash?: string): TransferRow[] {
  const rows = Object.entries(active).map(([hash, entry]) => ({ ...(entry as TransferRow), hash }));
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => {
      if (filterHash) {
        const fa = a.row.hash === filterHash ? 0 : 1;
        const fb = b.row.hash === filterHash ? 0 : 1;
        if (fa !== fb) return fa - fb;
      }
      return rank(a.row.status) - rank(b.row.status) || a.i - b.i;
    })
    .map(({ row }) => row);
}

/** One row per file and peer. */
export function uploadRows(active: Readonly<Record<string, Readonly<Record<string, UploadProgress>>>>): TransferRow[] {
  return Object.entries(active).flatMap(([hash, peers]) =>
    Object.values(peers).map((p) => ({
      hash,
      ruid: p.ruid,
      progress: p.total > 0 ? p.sent / p.total : 0,
      status: p.done ? 'completed' : 'active',
    })),
  );
}

/** The status badge of a row and its tooltip. */
function badgeOf(status: string, type: 'download' | 'upload', tr: Translate): [string, string | undefined] {
  const arrow = type === 'upload' ? '↑' : '↓';
  switch (status) {
    case 'failed':
      return ['✗', tr('transfers.status.failed')];
    case 'nopeer':
      return [tr('transfers.badge.nopeer'), tr('transfers.status.nopeer')];
    case 'queued':
      return [tr('transfers.badge.queued'), tr('transfers.status.queued')];
    case 'completed':
      return ['✓', tr('transfers.status.completed')];
    case 'active':
      return [arrow, tr('transfers.status.active')];
    default:
      return [arrow, undefined];
  }
}

interface ItemProps {
  row: TransferRow;
  type: 'download' | 'upload';
  peerName?: string;
  highlighted?: boolean;
  onRetry?: () => void;
  onCancel?: () => void;
}

export function TransferItem({ row, type, peerName, highlighted, onRetry, onCancel }: ItemProps) {
  const tr = useT();
  const [logOpen, setLogOpen] = useState(false);
  const status = row.status ?? '';
  const percent = Math.round((row.progress ?? 0) * 100);
  const id8 = (row.hash ?? '').slice(0, 8);
  const name = row.name || row.filename || (row.hash ? (highlighted ? short(row.hash) : `...${row.hash.slice(-8)}`) : tr('transfers.unknownFile'));
  const log = row.log ?? [];
  const badge = badgeOf(status, type, tr);
  const classes = ['transfer-item', status === 'failed' ? 'failed' : '', highlighted ? 'highlighted' : ''].filter(Boolean).join(' ');
  return (
    <div className={classes} data-testid={`transfer-${type}-${id8}`}>
      <div className="transfer-item-head">
        <span className="transfer-name">{name}</span>
        <span className={`transfer-badge ${status}`} title={badge[1]}>
          {badge[0]}
        </span>
        {status === 'failed' && onRetry && (
          <button type="button" title={tr('transfers.retry')} data-testid={`transfer-retry-${id8}`} onClick={onRetry}>
            <MdRefresh />
          </button>
        )}
        {(status === 'queued' || status === 'active' || status === 'nopeer') && onCancel && (
          <button type="button" title={tr('transfers.cancel')} data-testid={`transfer-cancel-${id8}`} onClick={onCancel}>
            <MdCancel />
          </button>
        )}
        {log.length > 0 && (
          <button type="button" title={tr(logOpen ? 'transfers.hideLog' : 'transfers.showLog')} data-testid={`transfer-log-${id8}`} onClick={() => setLogOpen(!logOpen)}>
            <MdList />
          </button>
        )}
      </div>
      {((status !== 'nopeer' && peerName) || (row.retryCount ?? 0) > 0) && (
        <div className="transfer-peer">
          {status !== 'nopeer' && peerName && (
            <span>
              <MdPerson /> {peerName}
            </span>
          )}
          {(row.retryCount ?? 0) > 0 && <span>{tr('download.status.retry', { count: row.retryCount ?? 0 })}</span>}
        </div>
      )}
      {row.errorReason && (status === 'failed' || status === 'nopeer') && <div className="transfer-error">{row.errorReason}</div>}
      {(status === 'active' || (row.progress ?? 0) > 0) && (
        <div className="transfer-progress">
          <div className="transfer-bar" style={{ width: `${percent}%` }} />
          <span>{percent}%</span>
        </div>
      )}
      {logOpen && (
        <ol className="transfer-log" data-testid={`transfer-log-list-${id8}`}>
          {[...log].reverse().map((entry, i) => (
            <li key={i} className={`transfer-log-${entry.event}`}>
              <time>{new Date(entry.time).toLocaleTimeString()}</time> <span className="transfer-event">{tr('transfers.event', { event: entry.event })}</span>
              {entry.message && <span> {entry.message}</span>}
              {entry.peer && <span> ({entry.peer})</span>}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

const peerText = (v: unknown): string | undefined =>
  typeof v === 'string' ? v : v && typeof (v as { toString?: unknown }).toString === 'function' ? String(v) : undefined;

export function Transfer({ filterHash, bare }: { filterHash?: string; bare?: boolean }) {
  const tr = useT();
  const downloads = useMainStore((s) => s.transfer.download.active);
  const uploads = useMainStore((s) => s.transfer.upload.active);
  const contactMap = useMainStore((s) => s.contactMap);
  const nameOf = (uid: unknown) => {
    const key = peerText(uid);
    const name = key ? contactMap[key]?.name : undefined;
    return typeof name === 'string' ? name : undefined;
  };
  const downloadList = downloadRows(downloads, filterHash);
  const uploadList = uploadRows(uploads);

  const retry = (hash: string) => async () => {
    const err = await useMainStore.getState().transfer.retry(hash);
    if (err) console.error('Failed to retry transfer:', err);
  };
  const cancel = (hash: string) => async () => {
    const err = await useMainStore.getState().transfer.cancel(hash);
    if (err) console.error('Failed to cancel transfer:', err);
  };

  return (
    <div className={bare ? 'transfer-panel bare' : 'transfer-panel'} data-testid="transfer-panel">
      {filterHash && (
        <div className="transfer-filter" data-testid="transfer-filter">
          {tr(downloads[filterHash] === undefined ? 'transfers.showingNotQueued' : 'transfers.showing', { hash: short(filterHash) })}
        </div>
      )}
      <h3 data-testid="transfer-downloads">{tr('transfers.downloads', { count: downloadList.length })}</h3>
      {downloadList.length === 0 ? (
        <p className="transfer-empty">{tr('transfers.noDownloads')}</p>
      ) : (
        downloadList.map((row) => (
          <TransferItem
            key={row.hash}
            row={row}
            type="download"
            peerName={nameOf(row.peer?.ruid)}
            highlighted={!!filterHash && row.hash === filterHash}
            onRetry={retry(row.hash!)}
            onCancel={cancel(row.hash!)}
          />
        ))
      )}
      <h3 data-testid="transfer-uploads">{tr('transfers.uploads', { count: uploadList.length })}</h3>
      {uploadList.length === 0 ? (
        <p className="transfer-empty">{tr('transfers.noUploads')}</p>
      ) : (
        uploadList.map((row, i) => <TransferItem key={`${row.hash}/${i}`} row={row} type="upload" peerName={nameOf(row.ruid)} />)
      )}
    </div>
  );
}

