// The navigation: the views the user can go to, with the unread-chats and
// pending-invitations badges. A wide window shows a vertical bar of two
// groups (settings alone at the bottom); a narrow one a bottom bar that
// folds what does not fit into "More".
import { useEffect, useLayoutEffect, useRef, useState, type ComponentType } from 'react';
import {
  MdChatBubbleOutline,
  MdExplore,
  MdForum,
  MdMoreHoriz,
  MdMusicNote,
  MdPeopleOutline,
  MdPhotoLibrary,
  MdRocketLaunch,
  MdSettings,
  MdShield,
  MdSlideshow,
  MdVideoLibrary,
  MdWorkspacesOutline,
} from 'react-icons/md';
import { actionAttributes } from './actions';
import { useT } from './i18n';
import { toHex } from './rpc/identifier';
import { listDiscussions, type DiscussionRecord } from './features/discussions/api';
import { listInvites } from './features/invites/api';
import { listReadCursors } from './features/read-cursors/api';
import { isUnread, readPositionsFrom } from './features/read-cursors/unread';
import { useAllFeatures, type FeatureId } from './switches';
import { dragRegion } from './platform/shell';
import { onDesktop } from './platform/platform';
import { useNarrow } from './components/master-detail';
import { useGettingStarted } from './getting-started';
import { useMainStore, type MainStore } from './store/main-store';
import { useViewStore } from './store/view-store';
import './nav.css';
import { isOwnIdentity } from './features/identities/api';

export interface NavItem {
  view: string;
  action: string;
  icon: ComponentType<{ 'aria-hidden'?: boolean }>;
  badge?: number;
  visible?: boolean;
}

interface ItemSpec {
  view: string;
  action: string;
  icon: NavItem['icon'];
  feature?: FeatureId;
}

const MAIN: ItemSpec[] = [
  { view: 'getting-started', action: 'nav.gettingStarted', icon: MdRocketLaunch },
  { view: 'discussion', action: 'nav.discussions', icon: MdChatBubbleOutline },
  { view: 'channels', action: 'nav.channels', icon: MdVideoLibrary, feature: 'channels' },
  { view: 'forums', action: 'nav.forums', icon: MdForum, feature: 'forums' },
  { view: 'discover', action: 'nav.discover', icon: MdExplore, feature: 'discover' },
  { view: 'music', action: 'nav.music', icon: MdMusicNote, feature: 'music' },
  { view: 'albums', action: 'nav.albums', icon: MdPhotoLibrary },
  { view: 'presentations', action: 'nav.presentations', icon: MdSlideshow, feature: 'presentations' },
  { view: 'gate', action: 'nav.gate', icon: MdShield, feature: 'gate' },
  { view: 'people', action: 'nav.people', icon: MdPeopleOutline },
  { view: 'workspaces', action: 'nav.workspaces', icon: MdWorkspacesOutline },
];

const SETTINGS: NavItem = { view: 'settings', action: 'nav.settings', icon: MdSettings };

/** The bottom bar's capacity: at least 4, else one item per 78 px of the window. */
export function narrowCapacity(innerWidth: number): number {
  return Math.max(4, Math.floor(innerWidth / 78));
}

/** What a narrow bar shows and what goes into "More". */
export function foldItems<T>(items: readonly T[], capacity: number): { shown: T[]; hidden: T[] } {
  if (items.length <= capacity) return { shown: [...items], hidden: [] };
  return { shown: items.slice(0, capacity - 1), hidden: items.slice(capacity - 1) };
}

/** Discussions with a message the user has not read, by the Chats list's own rule. */
export function countUnread(discussions: readonly unknown[], cursors: readonly unknown[]): number {
  const positions = readPositionsFrom(cursors);
  return discussions.filter((d) => !!d && typeof d === 'object' && isUnread(d as DiscussionRecord, positions)).length;
}

/** The unread-chats count, asked again on every change of the service, the uid or the documents. */
function useUnreadChats(store: MainStore): number {
  const rpc = store((s) => s.rpc);
  const uid = store((s) => (s.identity ? toHex(s.identity.uid) : null));
  const lastUpdate = store((s) => s.document.lastUpdate);
  const [count, setCount] = useState(0);
  useEffect(() => {
    const identity = store.getState().identity;
    if (!rpc || !uid || !identity) {
      setCount(0);
      return;
    }
    let stale = false;
    void Promise.all([
      listDiscussions(rpc, identity.uid, { limit: 500 }),
      listReadCursors(rpc, identity.uid),
    ]).then(
      ([[listErr, list], [cursorErr, cursors]]) => {
        if (stale || listErr || cursorErr || !Array.isArray(list)) return;
        setCount(countUnread(list, Array.isArray(cursors) ? cursors : []));
      },
      () => {},
    );
    return () => {
      stale = true;
    };
  }, [store, rpc, uid, lastUpdate]);
  return count;
}

/** Invitations waiting for one of the user's own identities. */
function usePendingInvites(store: MainStore): number {
  const rpc = store((s) => s.rpc);
  const contacts = store((s) => s.contacts);
  const lastUpdate = store((s) => s.document.lastUpdate);
  const [count, setCount] = useState(0);
  useEffect(() => {
    if (!rpc) return;
    let stale = false;
    const own = new Set(contacts.filter(isOwnIdentity).map((c) => toHex(c.uid)));
    void listInvites(rpc).then(
      ([err, list]) => {
        if (stale || err || !Array.isArray(list)) return;
        setCount(
          list.filter((i) => {
            const inv = i as { status?: unknown; invitee?: unknown } | null;
            return inv?.status === 'pending' && !!inv.invitee && own.has(toHex(inv.invitee as string));
          }).length,
        );
      },
      () => {},
    );
    return () => {
      stale = true;
    };
  }, [rpc, contacts, lastUpdate]);
  return count;
}

/**
 * The label under an item's icon in the wide rail: the action's label, or,
 * where that has a word too long for the rail's width, the catalogue's form
 * of it under `nav.rail.` and the view id, the same words with soft hyphens
 * where they may break.
 */
export function railLabel(view: string, label: string, tr: (key: string) => string): string {
  const key = `nav.rail.${view}`;
  const short = tr(key);
  return short === key ? label : short;
}

function NavButton({ item, active, onPick, rail = false }: { item: NavItem; active: boolean; onPick(view: string): void; rail?: boolean }) {
  // The action's texts follow the language.
  const tr = useT();
  const attrs = actionAttributes(item.action);
  const Icon = item.icon;
  const label = attrs['aria-label'];
  return (
    <button type="button" className={active ? 'nav-item active' : 'nav-item'} {...attrs} onClick={() => onPick(item.view)}>
      <Icon aria-hidden={true} />
      <span className="nav-label">{rail ? railLabel(item.view, label, tr) : label}</span>
      {!!item.badge && <span className="nav-badge">{item.badge}</span>}
    </button>
  );
}

function useInnerWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

export function Nav({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const view = useViewStore((s) => s.view);
  const setView = useViewStore((s) => s.setView);
  const closeAsides = useViewStore((s) => s.aside.closeAll);
  const features = useAllFeatures();
  const checklist = useGettingStarted(store);
  const unread = useUnreadChats(store);
  const invites = usePendingInvites(store);
  const narrow = useNarrow();
  const width = useInnerWidth();
  const [moreOpen, setMoreOpen] = useState(false);
  const [popupBottom, setPopupBottom] = useState(0);
  const bar = useRef<HTMLElement>(null);

  const main: NavItem[] = MAIN.map((spec) => ({
    view: spec.view,
    action: spec.action,
    icon: spec.icon,
    visible: spec.view === 'getting-started' ? checklist.active : spec.feature ? features[spec.feature] : true,
    badge: spec.view === 'discussion' ? unread : spec.view === 'people' ? invites : undefined,
  })).filter((i) => i.visible !== false);

  // Leaving a view through the rail leaves its panels behind; a screen that
  // moves the user on by itself (a workspace's album, say) keeps them open
  // beside where it leads.
  const pick = (v: string) => {
    setMoreOpen(false);
    if (v !== view) closeAsides();
    setView(v);
  };

  // Keeps the popup above the bar when the window changes size.
  useLayoutEffect(() => {
    if (!moreOpen || !bar.current) return;
    setPopupBottom(window.innerHeight - bar.current.getBoundingClientRect().top);
  }, [moreOpen, width]);

  if (!narrow) {
    const drag = onDesktop() ? dragRegion : {};
    return (
      <nav id="nav" className="nav wide" data-testid="nav">
        <div className="nav-group" {...drag}>
          {main.map((item) => (
            <NavButton key={item.view} item={item} active={item.view === view} onPick={pick} rail />
          ))}
        </div>
        <div className="nav-group nav-bottom" {...drag}>
          <NavButton item={SETTINGS} active={view === SETTINGS.view} onPick={pick} rail />
        </div>
      </nav>
    );
  }

  const all = [...main, SETTINGS];
  const { shown, hidden } = foldItems(all, narrowCapacity(width));
  const hiddenBadge = hidden.reduce((n, i) => n + (i.badge ?? 0), 0);
  const moreActive = hidden.some((i) => i.view === view);
  const toggleMore = () => {
    if (moreOpen) {
      setMoreOpen(false);
      return;
    }
    if (bar.current) setPopupBottom(window.innerHeight - bar.current.getBoundingClientRect().top);
    setMoreOpen(true);
  };
  return (
    <nav id="nav" className="nav narrow" ref={bar} data-testid="nav">
      {shown.map((item) => (
        <NavButton key={item.view} item={item} active={item.view === view} onPick={pick} />
      ))}
      {hidden.length > 0 && (
        <button
          type="button"
          className={moreActive ? 'nav-item active' : 'nav-item'}
          aria-label={tr('nav.more')}
          title={tr('nav.more')}
          onClick={toggleMore}
          data-testid="nav-more"
        >
          <MdMoreHoriz aria-hidden="true" />
          <span className="nav-label">{tr('nav.more')}</span>
          {hiddenBadge > 0 && <span className="nav-badge">{hiddenBadge}</span>}
        </button>
      )}
      {moreOpen && hidden.length > 0 && (
        <>
          <div className="nav-more-backdrop" onClick={() => setMoreOpen(false)} data-testid="nav-more-close" />
          <div className="nav-more-popup" style={{ bottom: popupBottom }} data-testid="nav-more-popup">
            {hidden.map((item) => (
              <NavButton key={item.view} item={item} active={item.view === view} onPick={pick} />
            ))}
          </div>
        </>
      )}
    </nav>
  );
}
