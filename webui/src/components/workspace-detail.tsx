// One workspace in the aside: its header, the dialogs for members, editing,
// always-on devices, rules and the public profile, the discussions inside it
// (with join and leave), a section per further document type with an add
// field, and deleting it. What it offers follows the workspace's rules; the
// backend decides finally.
import { useCallback, useEffect, useRef, useState } from 'react';
import { actionAttributes } from '../actions';
import { getProfile } from '../features/profiles/api';
import { addDocument, deleteDocument } from '../features/documents/api';
import { joinDiscussion, leaveDiscussion, listDiscussions, type DiscussionRecord } from '../features/discussions/api';
import {
  getWorkspace,
  listWorkspaceChildren,
  type WorkspaceChildRecord,
  type WorkspaceChildType,
  type WorkspaceRecord,
} from '../features/workspaces/api';
import { t as translate, useT } from '../i18n';
import { binEquals, Identifier, toHex } from '../rpc/identifier';
import { useTypeSpec } from '../schema/type-spec';
import { actionsFor, mergeChildRules, type Doc, type TypeSpec, type WriteRules } from '../schema/write-rules';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode, useFeature, type FeatureId } from '../switches';
import { workspaceChildDocument, workspaceDiscussionDocument } from '../workspace-rules';
import { PresentationViewer } from '../presentation/presentation-viewer';
import { AlwaysOnPanel } from './always-on-panel';
import { DiscussionDetail } from './discussion-detail';
import { DocumentInspector } from './document-inspector';
import { LoadingImage } from './loading-image';
import { MembersPanel, type MemberEntry } from './members-panel';
import { SyncStopNotice } from './sync-stop-notice';
import { reportRpcError } from './toast';
import { WorkspaceComposer, NAME_MAX } from './workspace-composer';
import { WorkspacePublicComposer } from './workspace-public-composer';
import { WorkspaceRules } from './workspace-rules';
import './workspace.css';

interface ChildSection {
  type: WorkspaceChildType;
  countField: 'slides' | 'photos' | 'tracks';
  heading: string;
  placeholder: string;
  addText: string;
  emptyText: string;
  countText: string;
  addAction: string;
  openAction: string;
  errorKey: string;
  /** The beta feature that shows the section; none: always shown. */
  feature: FeatureId | null;
}

/** The child sections in display and load order. */
export const CHILD_SECTIONS: readonly ChildSection[] = [
  {
    type: 'presentation',
    countField: 'slides',
    heading: 'workspace.detail.presentations',
    placeholder: 'workspace.detail.newPresentationPlaceholder',
    addText: 'workspace.detail.addPresentation',
    emptyText: 'workspace.detail.noPresentations',
    countText: 'workspace.detail.slideCount',
    addAction: 'workspace.addPresentation',
    openAction: 'workspace.openPresentation',
    errorKey: 'rpcError.createPresentation',
    feature: 'presentations',
  },
  {
    type: 'album',
    countField: 'photos',
    heading: 'workspace.detail.albums',
    placeholder: 'workspace.detail.newAlbumPlaceholder',
    addText: 'workspace.detail.addAlbum',
    emptyText: 'workspace.detail.noAlbums',
    countText: 'workspace.detail.photoCount',
    addAction: 'workspace.addAlbum',
    openAction: 'workspace.openAlbum',
    errorKey: 'rpcError.createAlbum',
    feature: null,
  },
  {
    type: 'playlist',
    countField: 'tracks',
    heading: 'workspace.detail.playlists',
    placeholder: 'workspace.detail.newPlaylistPlaceholder',
    addText: 'workspace.detail.addPlaylist',
    emptyText: 'workspace.detail.noPlaylists',
    countText: 'workspace.detail.trackCount',
    addAction: 'workspace.addPlaylist',
    openAction: 'workspace.openPlaylist',
    errorKey: 'rpcError.createPlaylist',
    feature: 'music',
  },
];

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
const short = (row: { hash?: Identifier }) => (row.hash ? toHex(row.hash).slice(0, 8) : '');

type Uid = Identifier | Uint8Array | null | undefined;

/** The keys the rules allow the uid on the document, among those the type declares. */
function allowedKeys(doc: Doc, spec: TypeSpec | null, uid: Uid): Set<string> {
  return new Set(actionsFor(doc, spec, uid).flatMap((a) => (a.allowed ? [a.key] : [])));
}

const isJoined = (discussion: DiscussionRecord, uid: Uid) =>
  !!uid && list(discussion.members).some((m) => isMap(m) && isId(m.userId) && binEquals(m.userId, uid));

/** The workspace's capabilities for the uid, as the detail offers them. */
export function workspaceCapabilities(workspace: WorkspaceRecord, spec: TypeSpec | null, uid: Uid) {
  const allowed = allowedKeys(workspace, spec, uid);
  const canEdit = allowed.has('*');
  const own = uid ? list(workspace.members).find((m) => isMap(m) && isId(m.userId) && binEquals(m.userId, uid)) : undefined;
  const ownRole = isMap(own) ? own.role : undefined;
  return {
    canEdit,
    canRewriteRules: allowed.has('write'),
    canPublish: canEdit || (ownRole !== undefined && ownRole !== 'member'),
    canDelete: allowed.has('$delete'),
    canCreate: (type: string) => allowed.has(`$child.${type}.$create`),
  };
}

export function WorkspaceDetail({ workspace: row }: { workspace: WorkspaceRecord }) {
  const tr = useT();
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const devMode = useDevMode();
  const features: Partial<Record<FeatureId, boolean>> = { presentations: useFeature('presentations'), music: useFeature('music') };
  const { spec } = useTypeSpec('workspace');
  const { spec: discussionSpec } = useTypeSpec('discussion');

  const [workspace, setWorkspace] = useState<WorkspaceRecord>(row);
  const [discussions, setDiscussions] = useState<DiscussionRecord[]>([]);
  const [children, setChildren] = useState<Partial<Record<WorkspaceChildType, WorkspaceChildRecord[]>>>({});
  const [discussionName, setDiscussionName] = useState('');
  const [childNames, setChildNames] = useState<Partial<Record<WorkspaceChildType, string>>>({});
  const [creatingDiscussion, setCreatingDiscussion] = useState(false);
  const [creatingType, setCreatingType] = useState<WorkspaceChildType | null>(null);

  // Each load takes a number; an answer of a load that a newer one has
  // superseded is dropped, so a slow old answer never replaces a newer one.
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current++;
    };
  }, []);

  const hash = row.hash;
  const load = useCallback(async () => {
    const { rpc, identity: me } = useMainStore.getState();
    if (!rpc || !me || !hash) return;
    const mine = ++generation.current;
    const current = () => mine === generation.current;
    const [wsErr, ws] = await getWorkspace(rpc, hash);
    if (!current()) return;
    if (wsErr) console.error('Error getting the workspace:', wsErr);
    else if (ws) setWorkspace(ws);
    const [dErr, ds] = await listDiscussions(rpc, me.uid, { limit: 100, skip: 0, parent: hash });
    if (!current()) return;
    if (dErr) console.error('Error getting the workspace discussions:', dErr);
    else setDiscussions(list(ds).filter(isMap) as DiscussionRecord[]);
    for (const section of CHILD_SECTIONS) {
      const [err, rows] = await listWorkspaceChildren(rpc, section.type, me.uid, hash);
      if (!current()) return;
      if (err) console.error(`Error getting the workspace's ${section.type} list:`, err);
      else setChildren((c) => ({ ...c, [section.type]: list(rows).filter(isMap) as WorkspaceChildRecord[] }));
    }
  }, [hash]);

  useEffect(() => {
    void load();
  }, [load, lastUpdate, identity]);

  const reload = () => void load();
  const uid = identity?.uid;
  const caps = workspaceCapabilities(workspace, spec, uid);
  const members = list(workspace.members).filter((m) => isMap(m) && isId(m.userId)) as MemberEntry[];
  const ownWrite = (isMap(workspace.write) ? workspace.write : {}) as WriteRules;
  const name = textOf(workspace.name);
  const description = textOf(workspace.description);
  const avatar = isMap(workspace.avatar) && isId(workspace.avatar.hash) ? workspace.avatar.hash : null;
  const modal = useViewStore.getState().modal;

  const discussionKeys = (d: DiscussionRecord) =>
    allowedKeys({ ...d, write: mergeChildRules(isMap(d.write) ? d.write : undefined, ownWrite, 'discussion') }, discussionSpec, uid);

  const createDiscussion = async () => {
    const { rpc, identity: me } = useMainStore.getState();
    const trimmed = discussionName.trim();
    if (!rpc || !me || !trimmed || !hash) return;
    setCreatingDiscussion(true);
    try {
      const [profileErr, profile] = await getProfile(rpc, me.uid);
      const profileHash = !profileErr && profile && isId(profile.hash) ? profile.hash : undefined;
      const [err] = await addDocument(rpc, me.uid, 'discussion', workspaceDiscussionDocument(trimmed, hash, me.uid, profileHash));
      if (reportRpcError('rpcError.createDiscussion', err)) return;
      if (mounted.current) setDiscussionName('');
      reload();
    } finally {
      if (mounted.current) setCreatingDiscussion(false);
    }
  };

  const createChild = async (section: ChildSection) => {
    const { rpc, identity: me } = useMainStore.getState();
    const trimmed = (childNames[section.type] ?? '').trim();
    if (!rpc || !me || !trimmed || !hash) return;
    setCreatingType(section.type);
    try {
      const doc = workspaceChildDocument({ name: trimmed, [section.countField]: [] }, hash, me.uid);
      const [err] = await addDocument(rpc, me.uid, section.type, doc);
      if (reportRpcError(section.errorKey, err)) return;
      if (mounted.current) setChildNames((n) => ({ ...n, [section.type]: '' }));
      reload();
    } finally {
      if (mounted.current) setCreatingType(null);
    }
  };

  const setMembership = async (discussion: DiscussionRecord, join: boolean) => {
    const { rpc, identity: me } = useMainStore.getState();
    if (!rpc || !me || !discussion.hash) return;
    const [err] = join ? await joinDiscussion(rpc, me.uid, discussion.hash) : await leaveDiscussion(rpc, me.uid, discussion.hash);
    if (reportRpcError(join ? 'rpcError.joinDiscussion' : 'rpcError.leaveDiscussion', err)) return;
    reload();
  };

  const openChild = (section: ChildSection, child: WorkspaceChildRecord) => {
    if (section.type === 'presentation') {
      const slides = list(child.slides);
      if (slides.length === 0) return;
      modal.open(
        <PresentationViewer data={{ title: child.name, slides }} mode="fullscreen" onClose={() => useViewStore.getState().modal.pop()} />,
        { fullScreen: true },
      );
      return;
    }
    useViewStore.getState().setView(section.type === 'album' ? 'albums' : 'music');
  };

  const remove = async () => {
    const view = useViewStore.getState();
    const confirmed = await view.confirm.show({
      title: translate('workspace.detail.delete.title'),
      message: translate('workspace.detail.delete.message', { name }),
      confirmText: translate('common.delete'),
      danger: true,
    });
    const { rpc, identity: me } = useMainStore.getState();
    if (!confirmed || !rpc || !me || !hash) return;
    const [err] = await deleteDocument(rpc, me.uid, hash);
    if (reportRpcError('rpcError.deleteWorkspace', err)) return;
    useViewStore.getState().aside.pop();
  };

  const openMembers = () =>
    hash &&
    modal.open(
      <MembersPanel contextType="workspace" contextHash={Identifier.from(hash)} contextName={name} members={members} write={ownWrite} onMembersChanged={reload} />,
    );

  return (
    <div className="workspace-detail" data-testid="workspace-detail">
      <div className="workspace-detail-header">
        <LoadingImage hash={avatar} size="square100" fallback="avatar" alt={name} />
        <div className="workspace-detail-title">
          <h2 data-testid="workspace-detail-name">{name}</h2>
          {description && <p data-testid="workspace-detail-description">{description}</p>}
          <span className="workspace-muted" data-testid="workspace-detail-member-count">
            {tr('workspace.detail.memberCount', { count: list(workspace.members).length })}
          </span>
          <SyncStopNotice root={hash} link />
        </div>
      </div>

      <div className="workspace-detail-buttons">
        <button type="button" {...actionAttributes('workspace.members')} onClick={openMembers}>
          {tr('workspace.detail.members')}
        </button>
        {caps.canEdit && (
          <button type="button" {...actionAttributes('workspace.edit')} onClick={() => modal.open(<WorkspaceComposer workspace={workspace} onSaved={reload} />)}>
            {tr('workspace.detail.edit')}
          </button>
        )}
        <button
          type="button"
          {...actionAttributes('workspace.alwaysOn')}
          onClick={() => modal.open(<AlwaysOnPanel workspace={workspace} canEdit={caps.canEdit} onSaved={reload} />)}
        >
          {tr('workspace.detail.alwaysOn')}
        </button>
        {caps.canRewriteRules && (
          <button type="button" {...actionAttributes('workspace.rules')} onClick={() => modal.open(<WorkspaceRules workspace={workspace} onSaved={reload} />)}>
            {tr('workspace.detail.rules')}
          </button>
        )}
        {caps.canPublish && (
          <button type="button" {...actionAttributes('workspace.publicProfile')} onClick={() => modal.open(<WorkspacePublicComposer workspace={workspace} />)}>
            {tr('workspace.detail.publicProfile')}
          </button>
        )}
        {devMode && hash && (
          <button type="button" {...actionAttributes('app.inspect')} onClick={() => modal.open(<DocumentInspector hash={hash} />)}>
            {tr('workspace.detail.inspect')}
          </button>
        )}
      </div>

      <section className="workspace-section" data-testid="workspace-discussions">
        <h3>{tr('workspace.detail.discussions')}</h3>
        {caps.canCreate('discussion') && (
          <div className="workspace-add">
            <input
              type="text"
              data-testid="workspace-discussion-name-input"
              placeholder={tr('workspace.detail.newDiscussionPlaceholder')}
              maxLength={NAME_MAX}
              value={discussionName}
              onChange={(e) => setDiscussionName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !creatingDiscussion) void createDiscussion();
              }}
            />
            <button
              type="button"
              {...actionAttributes('workspace.addDiscussion')}
              data-testid="workspace-discussion-create-button"
              disabled={!discussionName.trim() || creatingDiscussion}
              onClick={() => void createDiscussion()}
            >
              {tr('workspace.detail.addDiscussion')}
            </button>
          </div>
        )}
        {discussions.length === 0 ? (
          <p className="workspace-muted" data-testid="workspace-no-discussions">
            {tr('workspace.detail.noDiscussions')}
          </p>
        ) : (
          discussions.map((d) => {
            const joined = isJoined(d, uid);
            const keys = discussionKeys(d);
            return (
              <div key={short(d)} className="workspace-section-row" data-testid={`workspace-discussion-${short(d)}`}>
                <button type="button" {...actionAttributes('workspace.openDiscussion')} onClick={() => useViewStore.getState().aside.push(<DiscussionDetail discussion={d} />)}>
                  <span>{textOf(d.name)}</span>
                  <span className="workspace-muted">{tr('workspace.detail.participants', { count: list(d.members).length })}</span>
                </button>
                {joined
                  ? keys.has('members.remove') && (
                      <button type="button" {...actionAttributes('workspace.leaveDiscussion')} onClick={() => void setMembership(d, false)}>
                        {tr('workspace.detail.leave')}
                      </button>
                    )
                  : keys.has('members.add') && (
                      <button type="button" {...actionAttributes('workspace.joinDiscussion')} onClick={() => void setMembership(d, true)}>
                        {tr('workspace.detail.join')}
                      </button>
                    )}
              </div>
            );
          })
        )}
      </section>

      {CHILD_SECTIONS.filter((s) => s.feature === null || features[s.feature]).map((section) => {
        const rows = children[section.type] ?? [];
        const typed = childNames[section.type] ?? '';
        return (
          <section key={section.type} className="workspace-section" data-testid={`workspace-section-${section.type}`}>
            <h3>{tr(section.heading)}</h3>
            {caps.canCreate(section.type) && (
              <div className="workspace-add">
                <input
                  type="text"
                  data-testid={`workspace-${section.type}-name-input`}
                  placeholder={tr(section.placeholder)}
                  maxLength={NAME_MAX}
                  value={typed}
                  onChange={(e) => setChildNames((n) => ({ ...n, [section.type]: e.target.value }))}
                />
                <button
                  type="button"
                  {...actionAttributes(section.addAction)}
                  data-testid={`workspace-${section.type}-create-button`}
                  disabled={!typed.trim() || creatingType === section.type}
                  onClick={() => void createChild(section)}
                >
                  {tr(section.addText)}
                </button>
              </div>
            )}
            {rows.length === 0 ? (
              <p className="workspace-muted">{tr(section.emptyText)}</p>
            ) : (
              rows.map((child) => (
                <div key={short(child)} className="workspace-section-row" data-testid={`workspace-${section.type}-${short(child)}`}>
                  <button type="button" {...actionAttributes(section.openAction)} onClick={() => openChild(section, child)}>
                    <span>{textOf(child.name)}</span>
                    <span className="workspace-muted">{tr(section.countText, { count: list(child[section.countField]).length })}</span>
                  </button>
                </div>
              ))
            )}
          </section>
        );
      })}

      {caps.canDelete && (
        <div className="workspace-danger">
          <button type="button" {...actionAttributes('workspace.delete')} onClick={() => void remove()}>
            {tr('workspace.detail.delete.button')}
          </button>
        </div>
      )}
    </div>
  );
}
