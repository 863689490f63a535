// The Chats view, where the application opens: one list of the user's
// discussions, the recent video posts and the top-level comments, newest
// activity first (or a search's answer while the search field holds three
// characters or more), and the selected item beside it. The page keeps the
// read positions behind the unread marks, tells the backend which item is on
// screen so that it raises no notification for it, and opens the discussion a
// clicked notification names. Everything is dropped when the view changes.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { MdDescription, MdLogout, MdSearch } from 'react-icons/md';
import { actionAttributes } from '../actions';
import { useT, t as translate } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { useDevMode } from '../switches';
import { useParentWorkspaces } from '../lookups';
import { useTypeSpec } from '../schema/type-spec';
import { canLeave } from '../discussion-rights';
import { commentTree, type CommentRow } from '../features/comments/api';
import { leaveDiscussion, listDiscussions, type DiscussionRecord } from '../features/discussions/api';
import { listChannels, type ChannelRecord } from '../features/channels/api';
import { notifyViewing } from '../features/notifications/api';
import { listReadCursors, markReadCursor } from '../features/read-cursors/api';
import { isUnread, readPositionsFrom, type ReadPosition } from '../features/read-cursors/unread';
import { search } from '../features/search/api';
import { listVideoPosts, type VideoPostRecord } from '../features/video-posts/api';
import { MasterDetail } from '../components/master-detail';
import { SwipeRow, type SwipeAction } from '../components/swipe-row';
import { DiscussionCard } from '../components/discussion-card';
import { Discussion } from '../components/discussion';
import { DiscussionDetail } from '../components/discussion-detail';
import { DiscussionComposer } from '../components/discussion-composer';
import { DocumentInspector } from '../components/document-inspector';
import { Comments } from '../components/comments';
import { ChannelDetail } from '../components/channel-detail';
import type { ChannelDoc } from '../components/channel-composer';
import { UserCard } from '../components/user-card';
import { VideoPost } from '../components/video-post';
import type { VideoPostDoc } from '../components/video-post-composer';
import { VideoPostDiscussion } from '../components/video-post-discussion';
import { reportRpcError } from '../components/toast';
import { feedOf, findDiscussion, findVideoPost, itemHex, searchFeed, SEARCH_LIMIT, SEARCH_MIN, SEARCH_TYPES, type FeedItem } from './discussion-feed';
import './discussion-page.css';

/** What one load asks for. */
const TOP_LEVEL = { depth: 0, limit: 100, skip: 0 };
const VIDEO_POSTS = { limit: 50, skip: 0 };
const CHANNELS = { limit: 100 };
const DISCUSSIONS = { limit: 50 };

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** Whether the page is on screen: false while its window is minimised or hidden. */
function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const changed = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', changed);
    return () => document.removeEventListener('visibilitychange', changed);
  }, []);
  return visible;
}

export function DiscussionPage() {
  const t = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const uidHex = identity ? toHex(identity.uid) : null;
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const openDiscussion = useMainStore((s) => s.openDiscussion);
  const devMode = useDevMode();
  const { spec: discussionSpec } = useTypeSpec('discussion');
  const parents = useParentWorkspaces();

  const [selected, setSelected] = useState<string | null>(null);
  const [discussions, setDiscussions] = useState<DiscussionRecord[]>([]);
  const [videoPosts, setVideoPosts] = useState<VideoPostRecord[]>([]);
  const [channels, setChannels] = useState<ChannelRecord[]>([]);
  const [comments, setComments] = useState<CommentRow[]>([]);
  const [positions, setPositions] = useState<Readonly<Record<string, ReadPosition>>>({});
  const [searchText, setSearchText] = useState('');
  const [results, setResults] = useState<FeedItem[] | null>(null);

  // The handlers read the latest of these after their awaits.
  const live = useRef({ selected, discussions, results, positions, searchText });
  live.current = { selected, discussions, results, positions, searchText };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  /** Marks under way, so that a second click while one is in flight sends nothing. */
  const marking = useRef(new Set<string>());

  const load = useCallback(async () => {
    if (!rpc) return;
    const [treeErr, tree] = await commentTree(rpc, null, { ...TOP_LEVEL });
    if (!mounted.current) return;
    if (treeErr) console.error('Error getting tree:', treeErr);
    else setComments(list(tree));
    const [postsErr, posts] = await listVideoPosts(rpc, { ...VIDEO_POSTS });
    if (!mounted.current) return;
    if (postsErr) console.error('Error getting video posts:', postsErr);
    else setVideoPosts(list(posts));
    const [channelsErr, channelRows] = await listChannels(rpc, { ...CHANNELS });
    if (!mounted.current) return;
    if (channelsErr) console.error('Error getting channels:', channelsErr);
    else setChannels(list(channelRows));
    const me = useMainStore.getState().identity;
    if (!me) return;
    const [listErr, rows] = await listDiscussions(rpc, me.uid, { ...DISCUSSIONS });
    if (!mounted.current) return;
    if (listErr) console.error('Error getting discussions:', listErr);
    else setDiscussions(list(rows));
    const [cursorErr, cursors] = await listReadCursors(rpc, me.uid);
    if (!mounted.current || cursorErr) return;
    setPositions(readPositionsFrom(list(cursors)));
  }, [rpc]);

  // The load, or the search: on every change of the text, the documents and the identity.
  useEffect(() => {
    if (searchText.length < SEARCH_MIN) {
      setResults(null);
      void load();
      return;
    }
    if (!rpc) return;
    const sent = searchText;
    void search(rpc, sent, { types: [...SEARCH_TYPES], limit: SEARCH_LIMIT }).then(([err, rows]) => {
      if (!mounted.current) return;
      if (err) {
        console.error('Error getting search result:', err);
        return;
      }
      const current = live.current.searchText;
      if (current !== sent) {
        console.log('Got search response, but it did not match the current search value:', sent, current);
        return;
      }
      setResults(searchFeed(list(rows)));
    });
  }, [searchText, lastUpdate, uidHex, rpc, load]);

  useEffect(() => {
    void parents.ensureParents(discussions);
  }, [discussions, parents]);

  /** Moves the read position of the discussion to its newest message, unless it is there already. */
  const markRead = useCallback(async (hex: string) => {
    const found = findDiscussion(hex, live.current.discussions, live.current.results);
    const latest = found?.latestMessageTime;
    if (!found?.hash || typeof latest !== 'number' || latest === 0) return;
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me) return;
    if ((live.current.positions[hex]?.time ?? -Infinity) >= latest) return;
    const key = `${hex}@${latest}`;
    if (marking.current.has(key)) return;
    marking.current.add(key);
    const [err] = await markReadCursor(service, me.uid, found.hash, latest);
    marking.current.delete(key);
    if (err) {
      console.error('readCursor.mark failed:', err);
      return;
    }
    if (!mounted.current) return;
    setPositions((p) => ({ ...p, [hex]: { ...p[hex], time: latest } }));
  }, []);

  const select = useCallback(async (hash: Identifier | Uint8Array | null) => {
    const hex = hash ? toHex(hash) : null;
    setSelected(hex);
    if (hex) await markRead(hex);
  }, [markRead]);

  // A message that arrives while its discussion is open and on screen is read
  // as it comes: each reload of the list (or the page coming back into view)
  // marks the shown discussion by the same rule as the unread marks.
  const visible = usePageVisible();
  useEffect(() => {
    if (selected && visible) void markRead(selected);
  }, [selected, visible, discussions, positions, markRead]);

  // A clicked notification: open its discussion once the list has it.
  useEffect(() => {
    if (!openDiscussion) return;
    const hex = toHex(openDiscussion);
    const found = discussions.find((d) => d.hash && toHex(d.hash) === hex);
    if (!found?.hash) return;
    useMainStore.setState({ openDiscussion: null });
    void select(found.hash);
  }, [openDiscussion, discussions, select]);

  // What is on screen, for the backend's notifier; none again before each change and at the end.
  useEffect(() => {
    if (!rpc) return;
    void notifyViewing(rpc, selected ? Identifier.fromHex(selected) : null);
    return () => {
      void notifyViewing(rpc, null);
    };
  }, [rpc, selected]);

  const leave = useCallback(async (discussion: DiscussionRecord) => {
    const { rpc: service, identity: me } = useMainStore.getState();
    if (!service || !me || !discussion.hash) return;
    const confirmed = await useViewStore.getState().confirm.show({
      title: translate('discussion.leave.title'),
      message: translate('discussion.leave.messageNamed', { name: typeof discussion.name === 'string' ? discussion.name : '' }),
      confirmText: translate('discussion.leave.confirm'),
      danger: true,
    });
    if (!confirmed) return;
    const [err] = await leaveDiscussion(service, me.uid, discussion.hash);
    if (reportRpcError('rpcError.leaveDiscussion', err)) return;
    if (mounted.current && live.current.selected === toHex(discussion.hash)) void select(null);
  }, [select]);

  const feed = useMemo(() => results ?? feedOf(discussions, videoPosts, comments), [results, discussions, videoPosts, comments]);

  const inspect = (hash: Identifier | Uint8Array) => useViewStore.getState().modal.open(<DocumentInspector hash={hash} />);

  const discussionActions = (d: DiscussionRecord, hex: string): SwipeAction[] => {
    const short = hex.slice(0, 8);
    const actions: SwipeAction[] = [];
    if (devMode) {
      actions.push({ icon: <MdSearch />, label: t('discussion.list.inspect'), testid: `discussion-inspect-${short}`, onClick: () => d.hash && inspect(d.hash) });
      const cursor = positions[hex]?.hash;
      if (cursor) actions.push({ icon: <MdDescription />, label: t('discussion.list.cursor'), testid: `discussion-cursor-${short}`, onClick: () => inspect(cursor) });
    }
    if (identity && canLeave(d, parents.effectiveWrite(d, 'discussion'), discussionSpec, identity.uid)) {
      actions.push({ icon: <MdLogout />, label: t('discussion.list.leave'), testid: `discussion-leave-${short}`, danger: true, onClick: () => void leave(d) });
    }
    return actions;
  };

  const row = (item: FeedItem) => {
    const hex = itemHex(item);
    if (item.type === 'discussion') {
      return (
        <SwipeRow key={`d-${hex}`} actions={discussionActions(item.data, hex)}>
          <DiscussionCard
            discussion={item.data}
            unread={isUnread(item.data, positions) && results === null}
            selected={hex === selected}
            onSelect={(h) => void select(h)}
          />
        </SwipeRow>
      );
    }
    if (item.type === 'videoPost') return <VideoPostDiscussion key={`v-${hex}`} videoPost={item.data as VideoPostDoc} onSelect={(h) => void select(h)} />;
    return <Discussion key={`c-${hex}`} comment={item.data} select={(h) => void select(h)} />;
  };

  const sidebar = (
    <div className="discussion-page-sidebar" data-testid="discussion-page-sidebar">
      <div className="discussion-page-header">
        <input
          type="search"
          className="discussion-page-search"
          {...actionAttributes('app.search')}
          placeholder={t('common.search')}
          value={searchText}
          onChange={(e) => setSearchText(e.target.value)}
        />
        <button type="button" {...actionAttributes('discussion.create')} onClick={() => useViewStore.getState().modal.open(<DiscussionComposer />)}>
          {t('common.create')}
        </button>
      </div>
      <div className="discussion-page-feed" data-testid="discussion-page-feed">
        {feed.map(row)}
      </div>
    </div>
  );

  return (
    <MasterDetail
      testId="discussion-page"
      selected={selected !== null}
      onBack={() => void select(null)}
      master={sidebar}
      detail={
        <div className="discussion-page-main" data-testid="discussion-page-main-content">
          <SelectedItem hex={selected} discussions={discussions} videoPosts={videoPosts} channels={channels} results={results} select={(h) => void select(h)} />
        </div>
      }
    />
  );
}

interface SelectedItemProps {
  hex: string | null;
  discussions: readonly DiscussionRecord[];
  videoPosts: readonly VideoPostRecord[];
  channels: readonly ChannelRecord[];
  results: readonly FeedItem[] | null;
  select(hash: Identifier): void;
}

/** A person clicked in a post: their card beside the list. */
function openUser(uid: unknown) {
  if (!(uid instanceof Identifier) && !(uid instanceof Uint8Array)) return;
  const contact = useMainStore.getState().contactMap[toHex(uid)];
  useViewStore.getState().aside.push(<UserCard user={contact ?? null} uid={uid} />);
}

/** A channel clicked in a post: its panel beside the list. */
function openChannel(channel: ChannelDoc) {
  useViewStore.getState().aside.push(<ChannelDetail channel={channel} />);
}

/** The detail pane: the selected discussion, else video post, else the replies to whatever the hash names. */
function SelectedItem({ hex, discussions, videoPosts, channels, results, select }: SelectedItemProps) {
  const t = useT();
  if (!hex) return <p className="discussion-page-empty">{t('discussion.page.nothingSelected')}</p>;
  const discussion = findDiscussion(hex, discussions, results);
  if (discussion) return <DiscussionDetail key={hex} discussion={discussion} />;
  const post = findVideoPost(hex, videoPosts, results);
  if (post) {
    const parentHex = post.parent ? toHex(post.parent) : null;
    const channel = channels.find((c) => c.hash && toHex(c.hash) === parentHex) as ChannelDoc | undefined;
    return (
      <div className="discussion-page-video" data-testid="video-post-detail">
        <VideoPost key={hex} videoPost={post as VideoPostDoc} channel={channel} onUserClick={openUser} onChannelClick={openChannel} />
      </div>
    );
  }
  return <Comments key={hex} parent={Identifier.fromHex(hex)} select={select} />;
}
