// The dialog that publishes a post in a followed forum. The body goes as
// typed: its spaces and blank lines can be part of the Markdown.
import { useState } from 'react';
import { actionAttributes } from '../../actions';
import { publishForumPost } from '../../features/forums/api';
import { useT } from '../../i18n';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';
import './forum-screens.css';
import { MarkdownHint } from './forum-text';
import type { FollowedForum } from './types';

/** Field limits in UTF-16 code units: never more generous than the backend's character counts. */
export const POST_TITLE_MAX = 300;
export const POST_BODY_MAX = 40000;

export function NewPostDialog({ forum }: { forum: FollowedForum }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const [title, setTitle] = useState('');
  const [body, setBody] = useState('');
  const [busy, setBusy] = useState(false);
  const trimmed = title.trim();

  const publish = async () => {
    if (!rpc || !identity || trimmed === '' || busy) return;
    setBusy(true);
    try {
      const [err] = await publishForumPost(rpc, identity.uid, { key: forum.key, title: trimmed, body });
      if (reportRpcError('rpcError.createForumPost', err)) return;
      useViewStore.getState().modal.pop();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="forum-dialog" data-testid="forum-post-dialog">
      <h2>{tr('forums.post.newIn', { forum: forum.title })}</h2>
      <input
        type="text"
        data-testid="forum-post-title-input"
        placeholder={tr('forums.post.titlePlaceholder')}
        maxLength={POST_TITLE_MAX}
        autoFocus
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <textarea
        rows={8}
        data-testid="forum-post-body-input"
        placeholder={tr('forums.post.bodyPlaceholder')}
        maxLength={POST_BODY_MAX}
        value={body}
        onChange={(e) => setBody(e.target.value)}
      />
      <MarkdownHint />
      <p className="forum-hint">{tr('forums.post.licenseHint', { license: tr('forums.license.v1') })}</p>
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button type="button" className="primary" {...actionAttributes('form.submit')} disabled={trimmed === '' || busy} onClick={() => void publish()}>
          {tr('forums.post.publish')}
        </button>
      </div>
    </div>
  );
}
