// A top-level comment in the Chats list: one line of its text, which opens
// it, and a button that shows its thread beside the list.
import { MdChatBubbleOutline, MdComment } from 'react-icons/md';
import { useT } from '../i18n';
import { Identifier } from '../rpc/identifier';
import type { CommentRow } from '../features/comments/api';
import { useViewStore } from '../store/view-store';
import { Comments } from './comments';
import './discussion-card.css';

export interface DiscussionProps {
  comment: CommentRow;
  select(hash: Identifier): void;
}

export function Discussion({ comment, select }: DiscussionProps) {
  const t = useT();
  return (
    <div className="feed-row feed-comment" data-testid="feed-comment">
      <MdComment aria-hidden="true" />
      <span className="feed-row-text" data-testid="comment-select" onClick={() => select(Identifier.from(comment.hash))}>
        {comment.comment ?? ''}
      </span>
      <button
        type="button"
        className="feed-row-thread"
        aria-label={t('discussion.feed.openThread')}
        title={t('discussion.feed.openThread')}
        data-testid="comment-open-thread"
        onClick={() => useViewStore.getState().aside.push(<Comments comments={[comment]} />)}
      >
        <MdChatBubbleOutline aria-hidden="true" />
      </button>
    </div>
  );
}
