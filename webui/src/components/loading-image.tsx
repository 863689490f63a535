// An image from the media routes that is never shown broken: while it
// loads, when it has no hash and when it fails, a placeholder takes its
// place. A failed load means the file is not on this device, so it is
// queued from peers; when that download completes the image loads again
// past the web view's cache. The status overlay opens the transfers panel.
import { useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { MdArrowDownward, MdErrorOutline, MdHourglassEmpty, MdImage, MdPerson, MdPortableWifiOff } from 'react-icons/md';
import { useT } from '../i18n';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { downloadStatusText, useDownloadStatus, type FileDownloadStatus } from '../media/download-status';
import type { HashLike, ImageSize } from '../media/media-url';
import { Transfer } from './transfer';
import './loading-image.css';

export function StatusIcon({ status }: { status: string }) {
  if (status === 'active' || status === 'completed') return <MdArrowDownward />;
  if (status === 'nopeer') return <MdPortableWifiOff />;
  if (status === 'failed') return <MdErrorOutline />;
  return <MdHourglassEmpty />;
}

/** Pushes the transfers panel, focused on the hash, onto the aside. */
export function openTransfers(hashStr: string | undefined): void {
  useViewStore.getState().aside.push(<Transfer filterHash={hashStr} />);
}

function StatusOverlay({ download }: { download: FileDownloadStatus }) {
  const tr = useT();
  const text = downloadStatusText(download);
  return (
    <div
      className="media-status"
      data-testid="media-status"
      title={tr('media.viewTransfers')}
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        openTransfers(download.hashStr);
      }}
    >
      <StatusIcon status={download.status} />
      <span className="media-status-text">{text.text}</span>
      {text.details && <span className="media-status-details">{text.details}</span>}
    </div>
  );
}

export interface LoadingImageProps {
  hash?: HashLike | null;
  size?: ImageSize;
  className?: string;
  alt?: string;
  fallback?: string;
  variant?: 'avatar' | 'attachment' | 'banner';
  onClick?: () => void;
  children?: ReactNode;
}

export function LoadingImage({ hash, size = 'square100', className, alt, fallback, variant = 'avatar', onClick, children }: LoadingImageProps) {
  const backend = useMainStore((s) => s.backend);
  const download = useDownloadStatus(hash, { priority: 1 });
  const hashStr = download.hashStr;
  const [state, setState] = useState<{ url?: string; isLoading: boolean; hasError: boolean }>(() =>
    hashStr ? { url: backend.imgSrc(hashStr, { size }), isLoading: true, hasError: false } : { isLoading: false, hasError: false },
  );

  useEffect(() => {
    setState(hashStr ? { url: backend.imgSrc(hashStr, { size }), isLoading: true, hasError: false } : { isLoading: false, hasError: false });
  }, [hashStr, size, backend]);

  useEffect(() => {
    if (download.cacheBust > 0 && hashStr) {
      setState({ url: `${backend.imgSrc(hashStr, { size })}?t=${download.cacheBust}`, isLoading: true, hasError: false });
    }
    // Only a new completion reloads; the hash's own change is handled above.
  }, [download.cacheBust]);

  const onLoad = () => setState((s) => ({ ...s, isLoading: false, hasError: false }));
  const onError = () => {
    setState((s) => ({ ...s, isLoading: false, hasError: true }));
    download.requestDownload();
  };

  const showDownloadStatus = download.downloadRequested && download.status !== 'completed';
  const clickable = variant === 'attachment' || variant === 'banner' ? onClick : undefined;
  const placeholderIcon = fallback === 'avatar' ? <MdPerson /> : <MdImage />;
  const tr = useT();

  if (!hashStr || state.hasError || !state.url) {
    if (variant === 'attachment') {
      return (
        <div className={`media-placeholder attachment ${className ?? ''}`} data-testid="media-placeholder" onClick={clickable}>
          <MdImage />
          {showDownloadStatus && <StatusOverlay download={download} />}
        </div>
      );
    }
    if (variant === 'banner') {
      return (
        <div className={`media-banner ${className ?? ''}`} data-testid="media-banner" onClick={clickable}>
          {children}
        </div>
      );
    }
    return (
      <div
        className={`media-placeholder ${showDownloadStatus ? 'clickable' : ''} ${className ?? ''}`}
        data-testid="media-placeholder"
        data-fallback={fallback === 'avatar' ? 'avatar' : 'image'}
        title={showDownloadStatus ? tr('media.viewTransfers') : undefined}
        onClick={showDownloadStatus ? () => openTransfers(hashStr) : undefined}
      >
        {placeholderIcon}
        {showDownloadStatus && <StatusOverlay download={download} />}
      </div>
    );
  }

  const image = <img src={state.url} alt={alt} className={className} onLoad={onLoad} onError={onError} data-testid="media-image" />;
  if (variant === 'attachment') {
    const percent = Math.round(download.progress * 100);
    return (
      <div className="media-attachment" onClick={clickable}>
        {image}
        {download.isDownloading && download.progress > 0 && download.progress < 1 && (
          <div className="media-attachment-bar" style={{ width: `${percent}%` }} />
        )}
      </div>
    );
  }
  if (variant === 'banner') {
    return (
      <div className={`media-banner ${className ?? ''}`} style={{ backgroundImage: `url("${state.url}")` }} data-testid="media-banner" onClick={clickable}>
        <img src={state.url} alt="" hidden onLoad={onLoad} onError={onError} data-testid="media-image" />
        {children}
      </div>
    );
  }
  if (state.isLoading && download.isDownloading && download.progress > 0) {
    return (
      <div className="media-ring" data-testid="media-ring" style={{ ['--progress' as string]: `${download.progress * 360}deg` }}>
        <MdHourglassEmpty />
        <img src={state.url} alt="" hidden onLoad={onLoad} onError={onError} />
      </div>
    );
  }
  return image;
}
