// The Albums view: the photo albums the identity is a member of, and the
// selected album's photos as a grid. Images reach an album through the
// upload button or by being dropped anywhere on the window; the upload
// context around the detail pane stores them and hands each stored file to
// this screen, which adds it to the album open at that moment. A photo opens
// in the image viewer.
import { useState } from 'react';
import { MdClose, MdPhotoLibrary, MdSearch } from 'react-icons/md';
import { t as translate, useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { listAlbums } from '../features/albums/api';
import type { FileRecord } from '../files/ingest';
import { IMAGE_EXTENSIONS } from '../upload/filters';
import { UploadProvider, useUploadFailure, useUploadFinish, useUploadStart } from '../upload/upload-provider';
import { UploadButton } from '../components/upload-button';
import { LoadingImage } from '../components/loading-image';
import { ImageViewer } from '../components/image-viewer/image-viewer';
import type { HashLike } from '../media/media-url';
import { MasterDetail } from '../components/master-detail';
import { CollectionHeader, CollectionSidebar, inspect, isMap, listOf, textOf, useCollections, type CollectionKind, type CollectionRecord } from './collection-list';

const ALBUMS: CollectionKind = {
  type: 'album',
  itemField: 'photos',
  list: listAlbums,
  stem: 'album',
  sidebarTestId: 'albums-sidebar',
  emptyTestId: 'albums-empty',
  keys: {
    title: 'albums.title',
    placeholder: 'albums.create.placeholder',
    empty: 'albums.empty',
    count: 'albums.list.photoCount',
    inspect: 'albums.list.inspect',
    createError: 'albums.error.create',
    deleteError: 'albums.error.delete',
  },
  logs: { load: 'Error loading albums:', create: 'Error creating album:', delete: 'Delete album error:' },
};

interface Photo {
  hash: HashLike;
  name: string;
  type: string;
}

/** A photo entry's file, or null for an entry without a usable one. */
function photoFile(entry: unknown): Photo | null {
  const file = isMap(entry) && isMap(entry.file) ? entry.file : null;
  if (!file || (typeof file.hash !== 'string' && !(file.hash instanceof Uint8Array) && !(file.hash instanceof Identifier))) return null;
  return { hash: file.hash as HashLike, name: textOf(file.name) ?? '', type: textOf(file.type) ?? '' };
}

/** Keeps the latest handlers on the upload context around it. */
function UploadEvents({ onStart, onFinish, onFailure }: { onStart(): void; onFinish(record: FileRecord): void; onFailure(): void }) {
  useUploadStart(onStart);
  useUploadFinish((e) => onFinish(e.uploadResponse.data));
  useUploadFailure(onFailure);
  return null;
}

export function AlbumsPage() {
  const t = useT();
  const albums = useCollections(ALBUMS);
  const [uploading, setUploading] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const current = albums.current;
  const photos = current ? listOf(current.photos) : [];

  // The album is the one open when the file arrives; the file stays stored either way.
  const stored = async (record: FileRecord) => {
    setUploading(false);
    const { rpc, identity } = useMainStore.getState();
    if (!rpc || !identity || !current) return;
    if (!(record.type ?? '').startsWith('image/')) {
      useViewStore.getState().toast.error(translate('albums.error.notImage', { name: record.name }));
      return;
    }
    const entry = { file: { hash: Identifier.fromHex(record.hash).bytes, name: record.name, type: record.type }, caption: '' };
    await albums.edit(current, { $push: { photos: entry } }, 'albums.error.addPhoto', 'Edit error:');
  };

  // By position, so that of two entries of one file only the chosen one goes.
  const removePhoto = (album: CollectionRecord, index: number) =>
    void albums.edit(album, { $set: { photos: listOf(album.photos).filter((_, i) => i !== index) } }, 'albums.error.removePhoto', 'Remove photo error:');

  const openViewer = (index: number) => {
    const shown = photos.map(photoFile);
    const images = shown.flatMap((p) => (p ? [{ hash: p.hash, name: p.name }] : []));
    const start = shown.slice(0, index).filter((p) => p !== null).length;
    useViewStore.getState().modal.open(<ImageViewer images={images} startIndex={start} />);
  };

  const canRemove = current ? albums.can(current, 'photos.remove') : false;

  const content = !current ? (
    <p className="collection-empty" data-testid="no-album-selected">
      {t('albums.detail.noSelection')}
    </p>
  ) : (
    <>
      <CollectionHeader row={current} membersKey="albums.detail.members" membersTestId="album-members-button" onMembers={() => albums.openMembers(current)}>
        <UploadButton className="primary" data-testid="add-photos-button" filters={IMAGE_EXTENSIONS} camera disabled={uploading}>
          {uploading ? t('albums.detail.uploading') : t('albums.detail.addPhotos')}
        </UploadButton>
      </CollectionHeader>
      {photos.length === 0 ? (
        <p className="collection-empty" data-testid="photos-empty">
          {t('albums.detail.empty')}
        </p>
      ) : (
        <div className="photo-grid" data-testid="photo-grid">
          {photos.map((entry, i) => {
            const photo = photoFile(entry);
            return (
              <div key={i} className="photo-cell" data-testid={`photo-cell-${i}`} aria-label={photo?.name} onClick={() => photo && openViewer(i)}>
                {photo && <LoadingImage hash={photo.hash} size="720p" variant="banner" className="photo-image" alt={photo.name} />}
                {canRemove && (
                  <button
                    type="button"
                    className="photo-action photo-remove"
                    title={t('albums.detail.removePhoto')}
                    aria-label={t('albums.detail.removePhoto')}
                    data-testid={`photo-remove-${i}`}
                    onClick={(e) => {
                      e.stopPropagation();
                      removePhoto(current, i);
                    }}
                  >
                    <MdClose aria-hidden="true" />
                  </button>
                )}
                <button
                  type="button"
                  className="photo-action photo-inspect"
                  title={t('albums.detail.inspect')}
                  aria-label={t('albums.detail.inspect')}
                  data-testid={`photo-inspect-${i}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    inspect(current);
                  }}
                >
                  <MdSearch aria-hidden="true" />
                </button>
              </div>
            );
          })}
        </div>
      )}
    </>
  );

  const detail = (
    <UploadProvider>
      <UploadEvents onStart={() => setUploading(true)} onFinish={(record) => void stored(record)} onFailure={() => setUploading(false)} />
      <div
        className={dragOver ? 'collection-detail drag-over' : 'collection-detail'}
        data-testid="album-detail"
        onDragOver={(e) => {
          if (!current) return;
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={() => setDragOver(false)}
      >
        {content}
      </div>
    </UploadProvider>
  );

  return (
    <div className="collection-page" data-testid="albums-page">
      <MasterDetail
        testId="albums"
        selected={current !== null}
        onBack={() => albums.select(null)}
        master={<CollectionSidebar kind={ALBUMS} collections={albums} icon={<MdPhotoLibrary />} onSelect={(hex) => albums.select(hex)} />}
        detail={detail}
      />
    </div>
  );
}
