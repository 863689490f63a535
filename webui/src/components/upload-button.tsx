// The button that adds files. On the desktop it opens the system's picker;
// on iPhone and iPad a hidden file input (the web view has no picker
// command there); on Android, when a camera is allowed, a small sheet with
// the camera, the gallery or the files.
import { useEffect, useRef, useState, type ChangeEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { MdCameraAlt, MdImage, MdInsertDriveFile } from 'react-icons/md';
import { useT } from '../i18n';
import { PLATFORM } from '../platform/platform';
import { useUploadContext } from '../upload/upload-provider';
import { isImageOnly } from '../upload/filters';
import './upload.css';

export interface UploadButtonProps {
  className?: string;
  children?: ReactNode;
  title?: string;
  filters?: readonly string[];
  camera?: boolean;
  multiple?: boolean;
  disabled?: boolean;
  'data-testid'?: string;
}

export function UploadButton({ className, children, title, filters, camera, multiple = true, disabled, 'data-testid': testId }: UploadButtonProps) {
  const tr = useT();
  const context = useUploadContext();
  const [sheet, setSheet] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const cameraInput = useRef<HTMLInputElement>(null);
  const images = isImageOnly(filters);
  const cameraPath = !!camera && PLATFORM.android;

  const pick = () => {
    if (PLATFORM.iOS) fileInput.current?.click();
    else void context?.pick({ multiple, filters });
  };

  const chosen = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const files = [...(input.files ?? [])];
    // Cleared first, so that choosing the same file again reports a change.
    input.value = '';
    for (const file of files) await context?.ingest(file);
  };

  return (
    <>
      <button
        type="button"
        className={className}
        title={title}
        disabled={disabled}
        data-testid={testId}
        onClick={() => (cameraPath ? setSheet(true) : pick())}
      >
        {children}
      </button>
      {PLATFORM.iOS && (
        <input ref={fileInput} type="file" hidden accept={images ? 'image/*' : undefined} multiple={multiple} data-testid="upload-file-input" onChange={(e) => void chosen(e)} />
      )}
      {cameraPath && (
        <input ref={cameraInput} type="file" hidden accept="image/*" capture="environment" data-testid="upload-camera-input" onChange={(e) => void chosen(e)} />
      )}
      {sheet && (
        <AttachSheet
          onClose={() => setSheet(false)}
          items={[
            { key: 'camera', icon: <MdCameraAlt />, label: tr('upload.menu.takePhoto'), run: () => cameraInput.current?.click() },
            images
              ? { key: 'gallery', icon: <MdImage />, label: tr('upload.menu.gallery'), run: pick }
              : { key: 'files', icon: <MdInsertDriveFile />, label: tr('upload.menu.files'), run: pick },
          ]}
        />
      )}
    </>
  );
}

export interface SheetItem {
  key: string;
  icon: ReactNode;
  label: string;
  run(): void;
}

/** Drawn inside the top-most open dialog (whose top layer would hide it otherwise), else on the document. */
function sheetHost(): Element {
  const open = [...document.querySelectorAll('dialog[open]')];
  return open[open.length - 1] ?? document.body;
}

export function AttachSheet({ items, onClose }: { items: SheetItem[]; onClose(): void }) {
  const tr = useT();
  const sheet = useRef<HTMLDivElement>(null);
  const [host] = useState(sheetHost);
  useEffect(() => sheet.current?.focus(), []);
  return createPortal(
    <div
      className="attach-sheet-backdrop"
      data-testid="attach-sheet-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={sheet}
        className="attach-sheet"
        role="menu"
        tabIndex={-1}
        data-testid="attach-sheet"
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          // The dialog around would close on Escape too.
          e.preventDefault();
          e.stopPropagation();
          onClose();
        }}
      >
        {items.map((item) => (
          <button
            key={item.key}
            type="button"
            role="menuitem"
            data-testid={`attach-sheet-${item.key}`}
            onClick={() => {
              item.run();
              onClose();
            }}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        ))}
        <button type="button" role="menuitem" className="attach-sheet-cancel" data-testid="attach-sheet-cancel" onClick={onClose}>
          <span>{tr('common.cancel')}</span>
        </button>
      </div>
    </div>,
    host,
  );
}
