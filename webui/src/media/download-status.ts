// The download state every media element shares: what the main store's
// download map says of one hash, whether this element asked for the file,
// and when a download it asked for completed (to reload past the web
// view's cache). Asking twice for the same hash on re-render never happens;
// only the user's retry of a failed or peerless download asks again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { currentTag, t } from '../i18n';
import { useMainStore, type DownloadRecord } from '../store/main-store';
import { hashHex, type HashLike } from './media-url';

export interface FileDownloadStatus {
  hashStr?: string;
  status: string;
  progress: number;
  retryCount: number;
  errorReason?: string;
  isAvailable: boolean;
  isDownloading: boolean;
  downloadRequested: boolean;
  cacheBust: number;
  /** Queues the download; `retry` (a user's click) queues a failed or peerless one again. */
  requestDownload(options?: { retry?: boolean }): void;
}

const EMPTY: DownloadRecord = {};

export function useDownloadStatus(hash: HashLike | null | undefined, options: { priority?: number } = {}): FileDownloadStatus {
  const priority = options.priority ?? 1;
  const hashStr = hash === null || hash === undefined || hash === '' ? undefined : hashHex(hash);
  const entry = useMainStore((s) => (hashStr ? s.transfer.download.active[hashStr] : undefined));
  const status = typeof entry?.status === 'string' ? entry.status : 'unknown';

  const [requested, setRequested] = useState<{ hash?: string; cacheBust: number }>({ hash: undefined, cacheBust: 0 });
  const asked = useRef<string | undefined>(undefined);
  const lastStatus = useRef<string | undefined>(undefined);
  const downloadRequested = requested.hash !== undefined && requested.hash === hashStr;
  const cacheBust = downloadRequested ? requested.cacheBust : 0;

  // A new hash forgets everything about the old one.
  useEffect(() => {
    asked.current = undefined;
    lastStatus.current = undefined;
    setRequested({ hash: undefined, cacheBust: 0 });
  }, [hashStr]);

  useEffect(() => {
    const before = lastStatus.current;
    lastStatus.current = status;
    if (status === 'completed' && before !== 'completed' && asked.current === hashStr && hashStr !== undefined) {
      setRequested({ hash: hashStr, cacheBust: Date.now() });
    }
  }, [status, hashStr]);

  const requestDownload = useCallback(
    (opts?: { retry?: boolean }) => {
      if (!hashStr) return;
      const current = useMainStore.getState().transfer.download.active[hashStr]?.status;
      const again = !!opts?.retry && (current === 'failed' || current === 'nopeer');
      if (asked.current === hashStr && !again) return;
      asked.current = hashStr;
      setRequested((r) => (r.hash === hashStr ? r : { hash: hashStr, cacheBust: 0 }));
      const store = useMainStore.getState();
      void store.transfer.add([hashStr], priority).then(() => useMainStore.getState().transfer.list());
    },
    [hashStr, priority],
  );

  const e = entry ?? EMPTY;
  return {
    hashStr,
    status,
    progress: typeof e.progress === 'number' ? e.progress : 0,
    retryCount: typeof e.retryCount === 'number' ? e.retryCount : 0,
    errorReason: typeof e.errorReason === 'string' ? e.errorReason : undefined,
    isAvailable: status === 'completed' || (status === 'unknown' && !downloadRequested),
    isDownloading: status === 'queued' || status === 'active',
    downloadRequested,
    cacheBust,
    requestDownload,
  };
}

const percentFormats = new Map<string, Intl.NumberFormat>();

/** A fraction as a whole percentage in the page's language, without the sign. */
export function wholePercent(progress: number): string {
  const tag = currentTag();
  let format = percentFormats.get(tag);
  if (!format) {
    format = new Intl.NumberFormat(tag, { maximumFractionDigits: 0 });
    percentFormats.set(tag, format);
  }
  return format.format(Math.round(progress * 100));
}

export interface DownloadStatusText {
  text: string;
  details?: string;
  showProgress?: boolean;
}

type StatusFields = Pick<FileDownloadStatus, 'status' | 'progress' | 'retryCount' | 'errorReason'>;

export function downloadStatusText(s: StatusFields): DownloadStatusText {
  const retry = s.retryCount > 0 ? t('download.status.retry', { count: s.retryCount }) : undefined;
  switch (s.status) {
    case 'unknown':
      return { text: t('download.status.checking') };
    case 'available':
      return { text: t('download.status.available') };
    case 'queued':
      return { text: t('download.status.queued'), details: retry ?? t('download.status.waiting') };
    case 'active':
      return { text: wholePercent(s.progress), showProgress: true };
    case 'nopeer':
      return { text: t('download.status.noPeers'), details: s.errorReason ?? retry ?? t('download.status.lookingForPeers') };
    case 'completed':
      return { text: t('download.status.complete') };
    case 'failed': {
      const details = s.errorReason ?? (s.retryCount > 0 ? t('download.status.afterRetries', { count: s.retryCount }) : undefined);
      return details === undefined ? { text: t('download.status.failed') } : { text: t('download.status.failed'), details };
    }
    default:
      return { text: s.status || t('common.unknown') };
  }
}
