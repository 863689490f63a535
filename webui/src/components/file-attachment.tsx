// A plain file attached to a message or comment: its name, size and state,
// with save and retry. The backend is asked whether the bytes are here
// whenever the download's state (not its every progress step), the client
// or a completion changes; a file that is not here starts downloading as
// soon as the chip shows.
import { useEffect, useState } from 'react';
import { MdInsertDriveFile, MdRefresh, MdSave } from 'react-icons/md';
import { useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { getFile } from '../features/files/api';
import { formatBytes } from '../files/bytes';
import { useDownloadStatus } from '../media/download-status';
import { useFileSaver } from '../media/file-saver';
import { hashHex, type HashLike } from '../media/media-url';
import './loading-image.css';

export interface AttachedFile {
  hash: HashLike;
  name: string;
  size?: number | null;
  type?: string;
}

export function FileAttachment({ file }: { file: AttachedFile }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const hex = hashHex(file.hash);
  const download = useDownloadStatus(hex, { priority: 1 });
  const saver = useFileSaver(hex, file.name);
  const [{ isAvailable, answered }, setAnswer] = useState({ isAvailable: false, answered: false });

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    getFile(rpc, Identifier.fromHex(hex)).then(
      ([err, info]) => {
        if (live) setAnswer({ isAvailable: !err && info?.content === true, answered: true });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [hex, download.status, rpc, download.cacheBust]);

  const { requestDownload, isDownloading } = download;
  useEffect(() => {
    if (answered && !isAvailable && !isDownloading) requestDownload();
  }, [answered, isAvailable, isDownloading, requestDownload]);

  const failed = download.status === 'failed' || download.status === 'nopeer';
  const size = formatBytes(file.size);
  const state = isAvailable
    ? tr('file.attachment.available')
    : isDownloading
      ? tr('file.attachment.downloading', { percent: Math.round(download.progress * 100) })
      : failed
        ? tr('file.attachment.noPeer')
        : tr('file.attachment.waiting');

  return (
    <div className="file-attachment" data-testid={`file-attachment-${hex.slice(0, 8)}`}>
      <MdInsertDriveFile />
      <div className="file-attachment-text">
        {isAvailable && saver.canExport ? (
          // The name does what the chip offers for a file that is here: saving it.
          <button type="button" className="file-attachment-name" title={tr('file.attachment.save')} data-testid="file-name-save" onClick={() => void saver.save()}>
            {file.name}
          </button>
        ) : (
          <span className="file-attachment-name">{file.name}</span>
        )}
        <span className="file-attachment-detail" data-testid="file-detail">
          {size !== undefined ? `${size} · ` : ''}
          {state}
        </span>
      </div>
      {isAvailable && saver.canExport && (
        <button type="button" title={tr('file.attachment.save')} data-testid="file-save" onClick={() => void saver.save()}>
          <MdSave />
        </button>
      )}
      {failed && (
        <button type="button" title={tr('file.attachment.retry')} data-testid="file-retry" onClick={() => requestDownload({ retry: true })}>
          <MdRefresh />
        </button>
      )}
    </div>
  );
}
