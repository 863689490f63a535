// Puts a post into another followed forum as a cross-post: a new post with
// the same title and no body that links to the original. A cross-post of a
// cross-post links to the first post, so chains never form.
import { useState } from 'react';
import { MdForum } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { publishForumPost } from '../../features/forums/api';
import { t, useT } from '../../i18n';
import { toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';
import type { FollowedForum, ForumPostItem } from './types';

export interface CrossPostDialogProps {
  post: ForumPostItem;
  /** The forums it may go to. */
  forums: FollowedForum[];
}

export function CrossPostDialog({ post, forums }: CrossPostDialogProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const [busy, setBusy] = useState(false);

  const crossPost = async (forum: FollowedForum) => {
    if (!rpc || !identity || busy) return;
    setBusy(true);
    try {
      const [err] = await publishForumPost(rpc, identity.uid, { key: forum.key, title: post.title, body: '', crossOf: post.crossOf ?? post.hash });
      if (reportRpcError('rpcError.crossPost', err)) return;
      const view = useViewStore.getState();
      view.toast.success(t('forums.crossPost.done', { forum: forum.title }));
      view.modal.pop();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="forum-cross-post-dialog" data-testid="forum-cross-post-dialog">
      <h2>{tr('forums.crossPost.title')}</h2>
      <p className="hint">{tr('forums.crossPost.hint', { title: post.title })}</p>
      <div className="forum-pick-list">
        {forums.map((forum) => (
          <button
            key={toHex(forum.key)}
            type="button"
            className="forum-pick"
            {...actionAttributes('forum.post.crossPostTo')}
            data-testid={`forum-cross-post-${toHex(forum.key).slice(0, 8)}`}
            disabled={busy}
            onClick={() => void crossPost(forum)}
          >
            <MdForum aria-hidden="true" />
            <span className="forum-pick-title">{forum.title}</span>
            {forum.description && <span className="forum-pick-description">{forum.description}</span>}
          </button>
        ))}
      </div>
      <footer className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
      </footer>
    </div>
  );
}
