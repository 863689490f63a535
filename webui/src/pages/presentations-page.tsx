// The Presentations view: every presentation the identity is a member of,
// created empty by name or imported from JSON files (the import button or a
// drop anywhere on the screen), with a live preview, the slide list, the
// members panel, and presenting full screen. Slides are authored outside the
// application; this screen has no slide editor.
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { MdDelete, MdFileUpload, MdSearch, MdSlideshow } from 'react-icons/md';
import { t as translate, useT } from '../i18n';
import { toHex, type Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { useParentWorkspaces } from '../lookups';
import { useTypeSpec } from '../schema/type-spec';
import { actionsFor, type Doc } from '../schema/write-rules';
import { addDocument, deleteDocument } from '../features/documents/api';
import { listPresentations, type PresentationRecord } from '../features/presentations/api';
import { collectionWriteRules } from '../workspace-rules';
import { MasterDetail } from '../components/master-detail';
import { SwipeRow, type SwipeAction } from '../components/swipe-row';
import { DocumentInspector } from '../components/document-inspector';
import { MembersPanel, type MemberEntry } from '../components/members-panel';
import { PresentationViewer, type PresentationData } from '../presentation/presentation-viewer';
import './presentations-page.css';

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : undefined);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const hexOf = (row: PresentationRecord) => (row.hash ? toHex(row.hash) : '');

/** The file's optional fields that are stored when the file gives them a value. */
const OPTIONAL_FIELDS = ['settings', 'overview', 'tags', 'description'] as const;
const given = (v: unknown) => v !== undefined && v !== null && v !== false && v !== 0 && v !== '';

/** A fresh step id: 16 hexadecimal digits. */
export function freshSlideId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

const hasNoId = (slide: unknown) => isMap(slide) && (slide.id === undefined || slide.id === null || slide.id === '');

/** The name a file without a title is imported under. */
export function nameFromFile(fileName: string): string {
  return fileName.replace(/\.json$/i, '');
}

/** What the slide list shows as a slide's title. */
export function slideTitle(slide: unknown): string {
  const s = isMap(slide) ? slide : {};
  const el = isMap(s.element) ? s.element : {};
  const heading = text(el.heading);
  if (heading) return heading;
  const first = text(list(el.lines)[0]);
  if (first) return first.replace(/^#+\s*/, '');
  return text(s.id) ?? '';
}

function viewerData(row: PresentationRecord): PresentationData {
  return { title: row.name, settings: row.settings, overview: row.overview, slides: row.slides };
}

export function PresentationsPage() {
  const t = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const devMode = useDevMode();
  const { spec } = useTypeSpec('presentation');
  const parents = useParentWorkspaces();
  const parentsRef = useRef(parents);
  parentsRef.current = parents;

  const [rows, setRows] = useState<PresentationRecord[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [creating, setCreating] = useState(false);
  const [presenting, setPresenting] = useState(false);
  const [dropping, setDropping] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const me = useMainStore.getState().identity;
    if (!rpc || !me) return;
    const [err, answer] = await listPresentations(rpc, me.uid);
    if (!mounted.current) return;
    if (err) {
      console.error('Error loading presentations:', err);
      return;
    }
    const loaded = list(answer)
      .filter(isMap)
      .map((row) => ({ ...row, slides: row.slides ?? [] }) as PresentationRecord);
    setRows(loaded);
    void parentsRef.current.ensureParents(loaded as Doc[]);
    setSelected((hex) => (hex !== null && loaded.some((row) => hexOf(row) === hex) ? hex : null));
  }, [rpc]);

  useEffect(() => {
    void load();
  }, [load, lastUpdate, identity]);

  const can = (doc: PresentationRecord, key: string): boolean => {
    if (!spec || !identity) return false;
    const judged = { ...doc, write: parents.effectiveWrite(doc as Doc, 'presentation') };
    return actionsFor(judged, spec, identity.uid).find((a) => a.key === key)?.allowed ?? false;
  };

  const newDocument = (uid: Identifier, name: string): Record<string, unknown> => ({
    uid,
    name,
    members: [{ userId: uid, role: 'admin' }],
    share: { self: true },
    write: collectionWriteRules('slides'),
  });

  const create = async () => {
    const name = newName.trim();
    if (!rpc || !identity || !name) return;
    setCreating(true);
    const [err] = await addDocument(rpc, identity.uid, 'presentation', newDocument(identity.uid, name));
    if (err) {
      console.error('Error creating presentation:', err);
      useViewStore.getState().toast.error(translate('presentations.error.create'), err);
    } else if (mounted.current) {
      setNewName('');
    }
    if (mounted.current) setCreating(false);
  };

  const importFile = async (file: File) => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me) return;
    const toast = useViewStore.getState().toast;
    try {
      const parsed: unknown = JSON.parse(await file.text());
      if (!isMap(parsed) || !Array.isArray(parsed.slides)) {
        toast.error(translate('presentations.error.noSlides'));
        return;
      }
      const title = typeof parsed.title === 'string' && parsed.title !== '' ? parsed.title : nameFromFile(file.name);
      const slides = parsed.slides.map((slide) => (hasNoId(slide) ? { ...(slide as Record<string, unknown>), id: freshSlideId() } : slide));
      const doc: Record<string, unknown> = { ...newDocument(me.uid, title), slides };
      for (const field of OPTIONAL_FIELDS) if (given(parsed[field])) doc[field] = parsed[field];
      const [err] = await addDocument(service, me.uid, 'presentation', doc);
      if (err) {
        console.error('Import error:', err);
        toast.error(translate('presentations.error.import'), err);
        return;
      }
      toast.success(translate('presentations.toast.imported', { title, count: slides.length }));
    } catch (e) {
      toast.error(translate('presentations.error.parse', { error: e instanceof Error ? e.message : String(e) }));
    }
  };

  const importFiles = async (files: readonly File[]) => {
    for (const file of files) await importFile(file);
  };

  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    setDropping(true);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDropping(false);
    const files = [...e.dataTransfer.files].filter((f) => f.name.endsWith('.json') || f.type === 'application/json');
    if (files.length === 0) {
      useViewStore.getState().toast.error(translate('presentations.error.dropJson'));
      return;
    }
    void importFiles(files);
  };

  const remove = async (row: PresentationRecord) => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me || !row.hash) return;
    const [err] = await deleteDocument(service, me.uid, row.hash);
    if (err) {
      console.error('Delete presentation error:', err);
      useViewStore.getState().toast.error(translate('presentations.error.delete'), err);
      return;
    }
    const hex = hexOf(row);
    if (mounted.current) setSelected((current) => (current === hex ? null : current));
  };

  const current = rows.find((row) => hexOf(row) === selected) ?? null;
  const slides = current ? list(current.slides) : [];

  if (presenting && current && slides.length > 0) {
    return <PresentationViewer data={viewerData(current)} mode="fullscreen" onClose={() => setPresenting(false)} />;
  }

  const openMembers = (row: PresentationRecord) => {
    if (!row.hash) return;
    const parent = parents.parentOf(row as Doc);
    const allowed = parent ? list(parent.members).flatMap((m) => (isMap(m) && m.userId ? [m.userId as Identifier] : [])) : undefined;
    useViewStore.getState().modal.open(
      <MembersPanel
        contextType="presentation"
        contextHash={row.hash}
        contextName={text(row.name) ?? ''}
        members={list(row.members).filter(isMap) as MemberEntry[]}
        write={parents.effectiveWrite(row as Doc, 'presentation')}
        onMembersChanged={() => void load()}
        directAddMembers={row.parent !== undefined && row.parent !== null}
        allowedUids={allowed}
      />,
    );
  };

  const actions = (row: PresentationRecord): SwipeAction[] => {
    const short = hexOf(row).slice(0, 8);
    const out: SwipeAction[] = [];
    if (devMode) {
      out.push({
        icon: <MdSearch />,
        label: 'Inspect',
        testid: `presentation-inspect-${short}`,
        onClick: () => row.hash && useViewStore.getState().modal.open(<DocumentInspector hash={row.hash} />),
      });
    }
    if (can(row, '$delete')) {
      out.push({ icon: <MdDelete />, label: t('common.delete'), testid: `presentation-delete-${short}`, danger: true, onClick: () => void remove(row) });
    }
    return out;
  };

  const sidebar = (
    <div className="presentations-sidebar" data-testid="presentations-sidebar">
      <div className="presentations-header">
        <MdSlideshow aria-hidden="true" />
        <h2>{t('presentations.title')}</h2>
        <button type="button" className="presentations-import" title={t('presentations.import')} aria-label={t('presentations.import')} data-testid="presentation-import-button" onClick={() => fileInput.current?.click()}>
          <MdFileUpload aria-hidden="true" />
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".json,application/json"
          multiple
          hidden
          data-testid="presentation-file-input"
          onChange={(e) => {
            const input = e.currentTarget;
            const files = [...(input.files ?? [])];
            void importFiles(files).then(() => {
              input.value = '';
            });
          }}
        />
      </div>
      <div className="presentations-create">
        <input
          type="text"
          value={newName}
          placeholder={t('presentations.create.placeholder')}
          data-testid="presentation-name-input"
          onChange={(e) => setNewName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void create();
          }}
        />
        <button type="button" data-testid="presentation-create-button" disabled={creating || !newName.trim()} onClick={() => void create()}>
          {t('common.create')}
        </button>
      </div>
      {rows.length === 0 ? (
        <p className="presentations-empty" data-testid="presentations-empty">
          {t('presentations.empty')}
        </p>
      ) : (
        <div className="presentations-list">
          {rows.map((row) => {
            const hex = hexOf(row);
            const workspace = text(row.workspaceName);
            return (
              <SwipeRow key={hex} actions={actions(row)}>
                <div
                  className={hex === selected ? 'presentations-row selected' : 'presentations-row'}
                  data-testid={`presentation-item-${hex.slice(0, 8)}`}
                  onClick={() => setSelected(hex)}
                >
                  <span className="presentations-row-name">{text(row.name) ?? ''}</span>
                  <span className="presentations-row-count">{t('presentations.list.slideCount', { count: list(row.slides).length })}</span>
                  <span className="presentations-chips">
                    {workspace && <span className="presentations-chip workspace">{workspace}</span>}
                    {list(row.tags).flatMap((tag, i) => (text(tag) === undefined ? [] : [<span key={i} className="presentations-chip">{text(tag)}</span>]))}
                  </span>
                </div>
              </SwipeRow>
            );
          })}
        </div>
      )}
    </div>
  );

  const detail = (
    <div className="presentations-detail" data-testid="presentation-detail">
      {!current ? (
        <p className="presentations-empty" data-testid="no-presentation-selected">
          {t('presentations.detail.noSelection')}
        </p>
      ) : (
        <>
          <div className="presentations-detail-header">
            <div>
              <h2>{text(current.name) ?? ''}</h2>
              {text(current.description) && <p className="presentations-description">{text(current.description)}</p>}
            </div>
            <button type="button" data-testid="presentation-members-button" onClick={() => openMembers(current)}>
              {t('presentations.detail.members', { count: list(current.members).length })}
            </button>
            <button type="button" className="primary" data-testid="presentation-play-button" disabled={slides.length === 0} onClick={() => setPresenting(true)}>
              {t('presentations.detail.present')}
            </button>
          </div>
          {slides.length === 0 ? (
            <p className="presentations-empty" data-testid="slides-empty">
              {t('presentations.detail.noSlides')}
            </p>
          ) : (
            <div className="presentations-preview" data-testid="presentation-preview">
              <div className="presentations-frame">
                <PresentationViewer key={selected} data={viewerData(current)} mode="embedded" onFullscreen={() => setPresenting(true)} />
              </div>
              <ol className="presentations-slides" data-testid="presentation-slide-list">
                {slides.map((slide, i) => {
                  const el = isMap(slide) && isMap(slide.element) ? slide.element : {};
                  return (
                    <li key={i} data-testid={`presentation-slide-${i + 1}`}>
                      <span className="presentations-slide-number">{i + 1}</span>
                      <span className="presentations-slide-type">{text(el.type) ?? '?'}</span>
                      <span className="presentations-slide-title">{slideTitle(slide)}</span>
                    </li>
                  );
                })}
              </ol>
            </div>
          )}
        </>
      )}
    </div>
  );

  return (
    <div
      className={dropping ? 'presentations-page dropping' : 'presentations-page'}
      data-testid="presentations-page"
      onDragOver={onDragOver}
      onDragLeave={() => setDropping(false)}
      onDrop={onDrop}
    >
      <MasterDetail testId="presentations" selected={current !== null} onBack={() => setSelected(null)} master={sidebar} detail={detail} />
    </div>
  );
}
