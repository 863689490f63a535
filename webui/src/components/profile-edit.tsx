// The modal that sets the status line and the picture of one of the user's
// identities, creating the profile document when the identity has none. The
// other profile fields are carried over as they were loaded, so saving here
// never drops what another screen wrote.
import { useEffect, useState } from 'react';
import { addDocument, saveDocument } from '../features/documents/api';
import { getProfile, type ProfileRecord } from '../features/profiles/api';
import { actionAttributes } from '../actions';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useTypeDefaults } from '../schema/type-spec';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { DocumentInspector } from './document-inspector';
import { FileInput, type AddedFile } from './file-input';
import './profile-edit.css';

/** The fields a saved profile carries; only status and image are edited here. */
export const PROFILE_FIELDS = ['alias', 'firstname', 'lastname', 'status', 'brief', 'image'] as const;

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);

/** The loaded profile's fields with the edits applied; absent fields stay absent. */
export function profileFields(loaded: ProfileRecord | null, edits: { status?: string; image?: unknown }): Record<string, unknown> {
  const fields: Record<string, unknown> = {};
  for (const key of PROFILE_FIELDS) if (loaded && loaded[key] !== undefined) fields[key] = loaded[key];
  if (edits.status !== undefined) fields.status = edits.status;
  if (edits.image !== undefined) fields.image = edits.image;
  return fields;
}

export function ProfileEdit({ uid, onClose }: { uid: Identifier | Uint8Array; onClose?(): void }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const devMode = useDevMode();
  const { defaults, loading: defaultsLoading } = useTypeDefaults('profile');
  const [profile, setProfile] = useState<ProfileRecord | null>(null);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [image, setImage] = useState<AddedFile | undefined>(undefined);
  const [uploading, setUploading] = useState(false);
  const [saving, setSaving] = useState(false);
  // Until the first answer a save could create a second profile beside the stored one.
  const [loaded, setLoaded] = useState(false);
  const hex = toHex(uid);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    void getProfile(rpc, Identifier.fromHex(hex)).then(
      ([err, answer]) => {
        if (!live) return;
        setLoaded(true);
        if (err) return console.error('Error getting profile:', err);
        setProfile(answer ?? null);
      },
      (e) => {
        if (!live) return;
        setLoaded(true);
        console.error('Error getting profile:', e);
      },
    );
    return () => {
      live = false;
    };
  }, [rpc, hex]);

  const hash = profile && isId(profile.hash) ? profile.hash : null;
  const close = () => (onClose ? onClose() : useViewStore.getState().modal.pop());

  const save = async () => {
    if (!rpc) return;
    const fields = profileFields(profile, { status, image });
    const what = hash ? 'Error updating profile:' : 'Error creating profile:';
    setSaving(true);
    try {
      let err: unknown;
      if (hash) {
        [err] = await saveDocument(rpc, Identifier.fromHex(hex), hash, fields);
      } else {
        const content: Record<string, unknown> = { uid: Identifier.fromHex(hex), ...fields };
        if (defaults?.write) content.write = defaults.write;
        // The profile travels to the user's own devices whatever the type's default says.
        content.share = { ...(defaults?.share ?? {}), self: true };
        [err] = await addDocument(rpc, Identifier.fromHex(hex), 'profile', content);
      }
      if (err) return console.error(what, err);
      close();
    } catch (e) {
      console.error(what, e);
    } finally {
      setSaving(false);
    }
  };

  const shownStatus = status ?? (typeof profile?.status === 'string' ? profile.status : '');
  const storedImage = profile?.image as { hash?: unknown } | undefined;
  return (
    <div className="profile-edit" data-testid="profile-edit">
      <h2>{tr('profile.edit.title')}</h2>
      <label className="profile-edit-field">
        {tr('profile.edit.statusLabel')}
        <textarea
          rows={3}
          data-testid="profile-status-input"
          placeholder={tr('profile.edit.statusPlaceholder')}
          value={shownStatus}
          onChange={(e) => setStatus(e.target.value)}
        />
      </label>
      <div className="profile-edit-field">
        <span>{tr('profile.edit.imageLabel')}</span>
        <FileInput
          testId="profile-image-input"
          defaultValue={isId(storedImage?.hash) ? storedImage.hash : null}
          addFile={setImage}
          onUploadingChange={setUploading}
        />
      </div>
      <div className="form-buttons">
        <button type="button" onClick={close} data-testid="profile-cancel-button">
          {tr('common.cancel')}
        </button>
        {devMode && hash && (
          <button
            type="button"
            {...actionAttributes('app.inspect')}
            data-testid="profile-inspect-button"
            onClick={() => useViewStore.getState().modal.open(<DocumentInspector hash={hash} />)}
          >
            {tr('action.app.inspect.label')}
          </button>
        )}
        <button
          type="button"
          className="primary"
          disabled={uploading || saving || !rpc || !loaded || (!hash && defaultsLoading)}
          onClick={() => void save()}
          data-testid="profile-save-button"
        >
          {tr(uploading ? 'profile.edit.uploading' : 'profile.edit.save')}
        </button>
      </div>
    </div>
  );
}
