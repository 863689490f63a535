// The single-picture input of avatars, banners, covers and form fields:
// a preview and a button, with its own upload context so that a drop on the
// window reaches it as well.
import { useState } from 'react';
import { MdImage, MdUpload } from 'react-icons/md';
import { useT } from '../i18n';
import { PLATFORM } from '../platform/platform';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { hashHex, type HashLike } from '../media/media-url';
import { UploadProvider, useUploadFailure, useUploadFinish, useUploadStart } from '../upload/upload-provider';
import { UploadButton } from './upload-button';
import './upload.css';

export const FILE_INPUT_FILTERS: readonly string[] = ['jpg', 'jpeg', 'png', 'webp', 'gif'];

export interface AddedFile {
  hash: Identifier;
  type: string;
  name: string;
  size: number;
}

export interface FileInputProps {
  defaultValue?: HashLike | null;
  addFile?(file: AddedFile): void;
  onUploadingChange?(uploading: boolean): void;
  testId?: string;
}

export function FileInput(props: FileInputProps) {
  const tr = useT();
  const connected = useMainStore((s) => s.rpc !== null);
  const testId = props.testId ?? 'file-input';
  if (!connected) {
    return (
      <div className="file-input" data-testid={testId}>
        {tr('file.input.connecting')}
      </div>
    );
  }
  return (
    <UploadProvider>
      <FileInputBody {...props} testId={testId} />
    </UploadProvider>
  );
}

function FileInputBody({ defaultValue, addFile, onUploadingChange, testId }: FileInputProps & { testId: string }) {
  const tr = useT();
  const imgSrc = useMainStore((s) => s.backend.imgSrc);
  const [stored, setStored] = useState<string | undefined>(undefined);

  useUploadStart(() => onUploadingChange?.(true));
  useUploadFailure(() => onUploadingChange?.(false));
  useUploadFinish((e) => {
    const record = e.uploadResponse.data;
    console.log('Uploaded', e.file.name, e.uploadResponse);
    onUploadingChange?.(false);
    setStored(record.hash);
    addFile?.({ hash: Identifier.fromHex(record.hash), type: record.type, name: record.name, size: record.size });
  });

  const shown = stored ?? (defaultValue ? hashHex(defaultValue) : undefined);
  return (
    <div className="file-input" data-testid={testId}>
      <div className="file-input-preview">
        {shown ? <img src={imgSrc(shown, { size: '720p' })} alt={tr('file.input.preview')} data-testid="file-input-preview" /> : <MdImage data-testid="file-input-placeholder" />}
      </div>
      <div className="file-input-side">
        <UploadButton filters={FILE_INPUT_FILTERS} camera multiple={false} className="file-input-button" data-testid="file-input-button">
          <MdUpload />
          <span>{shown ? tr('file.input.change') : tr('file.input.choose')}</span>
        </UploadButton>
        {!PLATFORM.android && !PLATFORM.iOS && <span className="file-input-hint">{tr('file.input.dropHint')}</span>}
      </div>
    </div>
  );
}
