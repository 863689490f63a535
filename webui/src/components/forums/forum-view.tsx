// One followed forum: its posts newest first, each a row that opens it,
// with the buttons that write a new post and stop following the forum.
import { useEffect, useState } from 'react';
import { MdArrowBack, MdChatBubbleOutline, MdForward } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { listForumPosts, unfollowForum } from '../../features/forums/api';
import { metaLine, relativeTime, t, useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import { toHex, type Identifier } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';
import { NewPostDialog } from './new-post-dialog';
import type { FollowedForum, ForumPostItem } from './types';
import './forum-screens.css';

/** How many of the newest posts the view asks for. */
export const FORUM_POSTS_LIMIT = 200;

export interface ForumViewProps {
  forum: FollowedForum;
  onBack: () => void;
  onOpenPost: (post: ForumPostItem) => void;
  onOpenOriginal: (crossOf: Identifier) => void;
}

export function ForumView({ forum, onBack, onOpenPost, onOpenOriginal }: ForumViewProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const { authorName } = useAuthorship();
  const [posts, setPosts] = useState<ForumPostItem[]>([]);
  const [loaded, setLoaded] = useState(false);
  const keyHex = toHex(forum.key);

  useEffect(() => {
    if (!rpc || !identity) return;
    let current = true;
    void listForumPosts(rpc, identity.uid, forum.key, FORUM_POSTS_LIMIT).then(([err, answer]) => {
      if (!current) return;
      setLoaded(true);
      if (err) {
        reportRpcError('rpcError.loadForumPosts', err);
        return;
      }
      setPosts(Array.isArray(answer) ? (answer as ForumPostItem[]) : []);
    });
    return () => {
      current = false;
    };
    // The key's text stands for the key: a reloaded list gives new objects of the same forum.
  }, [rpc, identity, keyHex, lastUpdate]);

  const unfollow = async () => {
    const yes = await useViewStore.getState().confirm.show({
      title: t('forums.unfollow.title'),
      message: t('forums.unfollow.message', { title: forum.title }),
      confirmText: t('forums.unfollow.confirm'),
    });
    if (!yes || !rpc || !identity) return;
    const [err] = await unfollowForum(rpc, identity.uid, forum.key);
    if (reportRpcError('rpcError.unfollowForum', err)) return;
    onBack();
  };

  return (
    <div className="forum-screen">
      <header className="forum-header">
        <button type="button" className="forum-back" aria-label={tr('common.back')} title={tr('common.back')} data-testid="forum-back" onClick={onBack}>
          <MdArrowBack aria-hidden="true" />
        </button>
        <div className="forum-header-text">
          <h1 data-testid="forum-title">{forum.title}</h1>
          {forum.description !== '' && <p className="forum-subtitle">{forum.description}</p>}
          <span className="forum-license">{tr('forums.license.v1')}</span>
        </div>
        <button type="button" {...actionAttributes('forum.unfollow')} onClick={() => void unfollow()}>
          {tr('forums.unfollow.button')}
        </button>
        <button
          type="button"
          className="primary"
          {...actionAttributes('forum.post.create')}
          onClick={() => useViewStore.getState().modal.open(<NewPostDialog forum={forum} />)}
        >
          {tr('forums.post.new')}
        </button>
      </header>
      {posts.length === 0 ? (
        <p className="forum-empty" data-testid="forum-posts-empty">
          {loaded ? tr('forums.posts.empty') : tr('common.loading')}
        </p>
      ) : (
        <ul className="forum-rows" data-testid="forum-posts">
          {posts.map((post) => {
            const hex = toHex(post.hash);
            return (
              <li key={hex}>
                <button
                  type="button"
                  className="forum-row"
                  {...actionAttributes('forum.post.open')}
                  data-testid={`forum-post-${hex.slice(0, 8)}`}
                  onClick={() => onOpenPost(post)}
                >
                  {post.withdrawn ? (
                    <span className="forum-row-title forum-withdrawn">{tr('forums.withdrawn')}</span>
                  ) : (
                    <span className="forum-row-title">{post.title}</span>
                  )}
                  <span className="forum-meta">
                    {metaLine([authorName(post.uid), typeof post.createdAt === 'number' && relativeTime(post.createdAt)])}
                    {' · '}
                    <span className="forum-badge">
                      <MdChatBubbleOutline aria-hidden="true" />
                      {tr('forums.commentCount', { n: post.commentCount })}
                    </span>
                    {post.crossOf && (
                      <span className="forum-badge">
                        <MdForward aria-hidden="true" />
                        {tr('forums.crossPost.badge')}
                      </span>
                    )}
                  </span>
                </button>
                {post.crossOf && (
                  <button type="button" className="forum-link-action" {...actionAttributes('forum.post.original')} onClick={() => onOpenOriginal(post.crossOf!)}>
                    {tr('forums.crossPost.original')}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
