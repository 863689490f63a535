// One discussion in the Chats list: its name, an unread dot, its description,
// its workspace and the time of its newest message.
import { MdChatBubbleOutline } from 'react-icons/md';
import { relativeTime, useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import type { DiscussionRecord } from '../features/discussions/api';
import './discussion-card.css';

export interface DiscussionCardProps {
  discussion: DiscussionRecord;
  unread: boolean;
  selected: boolean;
  onSelect(hash: Identifier): void;
}

export function DiscussionCard({ discussion, unread, selected, onSelect }: DiscussionCardProps) {
  useT();
  const hash = discussion.hash;
  const name = typeof discussion.name === 'string' ? discussion.name : '';
  const description = typeof discussion.description === 'string' && discussion.description ? discussion.description : null;
  const workspace = typeof discussion.workspaceName === 'string' && discussion.workspaceName ? discussion.workspaceName : null;
  const latest = typeof discussion.latestMessageTime === 'number' && discussion.latestMessageTime !== 0 ? discussion.latestMessageTime : null;
  const classes = ['discussion-card', unread && 'unread', selected && 'selected'].filter(Boolean).join(' ');
  return (
    <div className={classes} data-testid={`discussion-card-${hash ? toHex(hash) : ''}`}>
      <button type="button" className="discussion-card-open" data-testid="discussion-card-open" onClick={() => hash && onSelect(Identifier.from(hash))}>
        <span className="discussion-card-title">
          <MdChatBubbleOutline aria-hidden="true" className="discussion-card-icon" />
          <span className="discussion-card-name">{name}</span>
          {unread && <span className="discussion-card-dot" data-testid="discussion-card-unread" aria-hidden="true" />}
        </span>
        {description && <span className="discussion-card-description">{description}</span>}
        {(workspace || latest !== null) && (
          <span className="discussion-card-meta">
            {workspace && <span className="discussion-card-chip">{workspace}</span>}
            {latest !== null && (
              <span className="discussion-card-time" data-testid="discussion-card-time">
                {relativeTime(latest)}
              </span>
            )}
          </span>
        )}
      </button>
    </div>
  );
}
