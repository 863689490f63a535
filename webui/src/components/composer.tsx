// The modal editor of a comment: a reply to one, or an edit of the user's
// own. Text, attached files (picked, dropped or pasted), the posting
// identity, who may see it and whether others may reply.
import { useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { MdAudiotrack, MdClose } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { addDocument, saveDocument } from '../features/documents/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useTypeDefaults } from '../schema/type-spec';
import { closedCommentRules, DEFAULT_SELECTION, repliesAllowedRules, selectionFromShare, shareFromSelection, type ShareSelection } from '../sharing';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { UploadProvider, useUploadContext, useUploadFinish } from '../upload/upload-provider';
import { IdentitySelector } from './identity-selector';
import { ShareControl } from './share-control';
import { UploadButton } from './upload-button';

/** Pasted or dropped plain text longer than this becomes a file. */
export const LONG_TEXT = 2000;

type FileHash = Identifier | Uint8Array | string;

export interface ComposerFile {
  hash: FileHash;
  name: string;
  type: string;
}

export interface EditedComment {
  hash: Identifier | Uint8Array;
  comment?: string;
  files?: { hash: FileHash; name?: string; type?: string }[];
  replyTo?: Identifier | Uint8Array;
  share?: unknown;
}

export type ComposerProps = { replyTo: Identifier | Uint8Array; edit?: undefined } | { edit: EditedComment; replyTo?: undefined };

/** The image files of a paste: the event's own, else what the system clipboard offers. */
export async function pastedImages(event: { clipboardData?: DataTransfer | null }, clipboard: Clipboard | undefined = globalThis.navigator?.clipboard): Promise<File[]> {
  const own: File[] = [];
  for (const item of Array.from(event.clipboardData?.items ?? [])) {
    if (!item.type.startsWith('image/')) continue;
    const file = item.getAsFile();
    if (file) own.push(file);
  }
  if (own.length > 0) return own;
  const found: File[] = [];
  try {
    if (!clipboard?.read) return found;
    for (const entry of await clipboard.read()) {
      const type = entry.types.find((t) => t.startsWith('image/'));
      if (!type) continue;
      const subtype = type.split('/')[1]?.split('+')[0] || 'png';
      const blob = await entry.getType(type);
      found.push(new File([blob], `pasted.${subtype}`, { type }));
    }
  } catch {
    // A clipboard that cannot be read gives what was found so far.
  }
  return found;
}

const asIdentifier = (hash: FileHash): Identifier =>
  hash instanceof Identifier ? hash : typeof hash === 'string' ? Identifier.fromHex(hash) : new Identifier(hash);

const errorText = (err: unknown): string =>
  typeof err === 'object' && err !== null && typeof (err as { msg?: unknown }).msg === 'string' && (err as { msg: string }).msg
    ? (err as { msg: string }).msg
    : JSON.stringify(err);

function ComposerForm(props: ComposerProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const imgSrc = useMainStore((s) => s.backend.imgSrc);
  const pop = useViewStore((s) => s.modal.pop);
  const upload = useUploadContext();
  const { defaults } = useTypeDefaults('comment');
  const edit = props.edit;
  const isReply = props.replyTo !== undefined || edit?.replyTo !== undefined;

  const [draft, setDraft] = useState(edit?.comment ?? '');
  const [files, setFiles] = useState<ComposerFile[]>(() => (edit?.files ?? []).map((f) => ({ hash: f.hash, name: f.name ?? '', type: f.type ?? '' })));
  const [error, setError] = useState<string | null>(null);
  const [allowReplies, setAllowReplies] = useState(true);
  const [selection, setSelection] = useState<ShareSelection>(() => (edit ? selectionFromShare(edit.share) : { ...DEFAULT_SELECTION, users: [] }));
  const body = useRef<HTMLTextAreaElement>(null);

  useUploadFinish((event) => {
    const record = event.uploadResponse.data;
    setFiles((list) => (list.some((f) => toHex(f.hash) === record.hash) ? list : [...list, { hash: Identifier.fromHex(record.hash), name: record.name, type: record.type }]));
  });

  const uploadText = (text: string, name: string) => void upload?.upload(new File([text], name, { type: 'text/plain' }));

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const long = event.clipboardData.getData('text/plain') ?? '';
    if (long.length > LONG_TEXT) {
      event.preventDefault();
      uploadText(long, 'pasted-text.txt');
    }
    const native = event.nativeEvent;
    void pastedImages(native).then((images) => {
      for (const image of images) void upload?.upload(image);
    });
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    const text = event.dataTransfer?.getData('text/plain') ?? '';
    if (text.length > LONG_TEXT) {
      event.preventDefault();
      event.stopPropagation();
      uploadText(text, 'dropped-text.txt');
    }
  };

  const insertImage = (file: ComposerFile) => {
    const snippet = `![${tr('comment.composer.imageCaption')}](/image/${toHex(file.hash)})`;
    const box = body.current;
    const start = box ? box.selectionStart : draft.length;
    const end = box ? box.selectionEnd : draft.length;
    setDraft(draft.slice(0, start) + snippet + draft.slice(end));
  };

  const submit = async () => {
    if (!rpc) return;
    const uid = selection.ownerIdentity ? Identifier.fromHex(selection.ownerIdentity) : identity?.uid;
    if (!uid) {
      console.log('No identity present');
      return;
    }
    const replyTo = props.replyTo ?? edit?.replyTo;
    const content: Record<string, unknown> = {
      comment: draft,
      files: files.map((f) => ({ hash: asIdentifier(f.hash), name: f.name, type: f.type })),
    };
    if (replyTo !== undefined) {
      content.replyTo = replyTo;
      content.parent = replyTo;
    }
    content.share = isReply ? { ref: 'parent' } : shareFromSelection(selection);
    setError(null);
    if (edit) {
      const [err] = await saveDocument(rpc, uid, edit.hash, content);
      if (err) {
        setError(errorText(err));
        return;
      }
      pop();
      return;
    }
    const write = allowReplies ? (defaults ? repliesAllowedRules(defaults.write) : undefined) : closedCommentRules();
    const [err] = await addDocument(rpc, uid, 'comment', { uid, ...content, ...(write ? { write } : {}) });
    if (err) {
      setError(typeof err.msg === 'string' && err.msg ? err.msg : tr('comment.composer.postFailed'));
      return;
    }
    pop();
  };

  return (
    <div className="composer" data-testid="composer" onDrop={onDrop}>
      {isReply && <div className="composer-heading">{tr(edit ? 'comment.composer.editingReply' : 'comment.composer.replyingTo')}</div>}
      <textarea
        ref={body}
        data-testid="composer-body"
        placeholder={tr('comment.composer.placeholder')}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onPaste={onPaste}
      />
      {files.length > 0 && (
        <div className="composer-files">
          <div>{tr('comment.composer.attachedFiles', { count: files.length })}</div>
          {files.map((f, index) => {
            const remove = (
              <button type="button" data-testid="composer-file-remove" title={tr('common.remove')} aria-label={tr('common.remove')} onClick={() => setFiles(files.filter((_, i) => i !== index))}>
                <MdClose />
              </button>
            );
            if (f.type.startsWith('image/'))
              return (
                <div key={toHex(f.hash)} className="composer-file composer-image">
                  {remove}
                  <img
                    src={imgSrc(f.hash)}
                    width={100}
                    height={100}
                    alt={f.name}
                    data-testid="composer-image-insert"
                    title={tr('comment.composer.insertImage', { name: f.name })}
                    onClick={() => insertImage(f)}
                  />
                </div>
              );
            return (
              <div key={toHex(f.hash)} className="composer-file">
                {f.type.startsWith('audio/') && <MdAudiotrack aria-hidden="true" />}
                <span>{f.name}</span>
                {remove}
              </div>
            );
          })}
        </div>
      )}
      <div className="composer-upload">
        <span>{tr('comment.composer.dropHint')}</span> <UploadButton camera>{tr('comment.composer.browse')}</UploadButton>
      </div>
      {error !== null && (
        <div className="composer-error" role="alert">
          {error}
        </div>
      )}
      <div className="composer-bottom">
        <IdentitySelector value={selection.ownerIdentity ?? null} onChange={(choice) => setSelection((s) => ({ ...s, ownerIdentity: choice?.uid }))} />
        <ShareControl value={selection} onChange={setSelection} />
        {!edit && (
          <label>
            <input type="checkbox" data-testid="composer-allow-replies" checked={allowReplies} onChange={(e) => setAllowReplies(e.target.checked)} />
            {tr('comment.composer.allowReplies')}
          </label>
        )}
      </div>
      <div className="form-buttons">
        <button type="button" {...actionAttributes(edit ? 'comment.edit' : 'form.submit')} data-testid="composer-submit-button" onClick={() => void submit()}>
          {tr(edit ? 'comment.composer.update' : 'comment.composer.post')}
        </button>
      </div>
    </div>
  );
}

export function Composer(props: ComposerProps) {
  return (
    <UploadProvider>
      <ComposerForm {...props} />
    </UploadProvider>
  );
}
