// The transfers panel: this device's downloads and uploads with progress,
// status, retry and cancel and, per download, its event log. Opened on the
// aside from a media element's status (focused on that file), or drawn
// bare in the settings. Its texts are fixed English, not catalogue
// messages. Everything but the open logs follows the main store.
import { useState } from 'react';
import { MdCancel, MdList, MdPerson, MdRefresh } from 'react-icons/md';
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

const BADGES: Record<string, [string, string | undefined]> = {
  failed: ['✗', 'Download failed - click retry to try again'],
  nopeer: ['NOPEER', 'Looking for peers who have this file'],
  queued: ['QUEUED', 'Waiting to start download'],
  completed: ['✓', 'Download completed'],
};

interface ItemProps {
  row: TransferRow;
  type: 'download' | 'upload';
  peerName?: string;
  highlighted?: boolean;
  onRetry?: () => void;
  onCancel?: () => void;
}

export function TransferItem({ row, type, peerName, highlighted, onRetry, onCancel }: ItemProps) {
  const [logOpen, setLogOpen] = useState(false);
  const status = row.status ?? '';
  const percent = Math.round((row.progress ?? 0) * 100);
  const id8 = (row.hash ?? '').slice(0, 8);
  const name = row.name || row.filename || (row.hash ? (highlighted ? short(row.hash) : `...${row.hash.slice(-8)}`) : 'Unknown file');
  const log = row.log ?? [];
  const badge =
    BADGES[status] ?? (status === 'active' ? [type === 'upload' ? '↑' : '↓', 'Downloading...'] : [type === 'upload' ? '↑' : '↓', undefined]);
  const classes = ['transfer-item', status === 'failed' ? 'failed' : '', highlighted ? 'highlighted' : ''].filter(Boolean).join(' ');
  return (
    <div className={classes} data-testid={`transfer-${type}-${id8}`}>
      <div className="transfer-item-head">
        <span className="transfer-name">{name}</span>
        <span className={`transfer-badge ${status}`} title={badge[1]}>
          {badge[0]}
        </span>
        {status === 'failed' && onRetry && (
          <button type="button" title="Retry download" data-testid={`transfer-retry-${id8}`} onClick={onRetry}>
            <MdRefresh />
          </button>
        )}
        {(status === 'queued' || status === 'active' || status === 'nopeer') && onCancel && (
          <button type="button" title="Cancel download" data-testid={`transfer-cancel-${id8}`} onClick={onCancel}>
            <MdCancel />
          </button>
        )}
        {log.length > 0 && (
          <button type="button" title={logOpen ? 'Hide log' : 'Show log'} data-testid={`transfer-log-${id8}`} onClick={() => setLogOpen(!logOpen)}>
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
          {(row.retryCount ?? 0) > 0 && <span>Retry #{row.retryCount}</span>}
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
              <time>{new Date(entry.time).toLocaleTimeString()}</time> <span className="transfer-event">{entry.event}</span>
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
          Showing transfer: {short(filterHash)}
          {downloads[filterHash] === undefined && ' (not in queue)'}
        </div>
      )}
      <h3 data-testid="transfer-downloads">Downloads ({downloadList.length})</h3>
      {downloadList.length === 0 ? (
        <p className="transfer-empty">No active downloads</p>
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
      <h3 data-testid="transfer-uploads">Uploads ({uploadList.length})</h3>
      {uploadList.length === 0 ? (
        <p className="transfer-empty">No active uploads</p>
      ) : (
        uploadList.map((row, i) => <TransferItem key={`${row.hash}/${i}`} row={row} type="upload" peerName={nameOf(row.ruid)} />)
      )}
    </div>
  );
}

