// The forums the identity follows, each a row that opens it, and the button
// that starts a new one.
import { MdForum } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { relativeTime, useT } from '../../i18n';
import { toHex } from '../../rpc/identifier';
import { useViewStore } from '../../store/view-store';
import { NewForumDialog } from './new-forum-dialog';
import type { FollowedForum } from './types';
import './forum-screens.css';

export interface ForumListProps {
  forums: FollowedForum[];
  /** False until the first answer of the list, failed or not, came. */
  loaded: boolean;
  onOpen: (forum: FollowedForum) => void;
}

export function ForumList({ forums, loaded, onOpen }: ForumListProps) {
  const tr = useT();
  const openModal = useViewStore((s) => s.modal.open);
  return (
    <div className="forum-screen">
      <header className="forum-header">
        <div className="forum-header-text">
          <h1>{tr('forums.title')}</h1>
          <p className="forum-subtitle">{tr('forums.subtitle')}</p>
        </div>
        <button type="button" className="primary" {...actionAttributes('forum.create')} onClick={() => openModal(<NewForumDialog />)}>
          {tr('forums.new')}
        </button>
      </header>
      {forums.length === 0 ? (
        <p className="forum-empty" data-testid="forums-empty">
          {loaded ? tr('forums.empty') : tr('common.loading')}
        </p>
      ) : (
        <ul className="forum-rows" data-testid="forum-list">
          {forums.map((forum) => {
            const hex = toHex(forum.key);
            return (
              <li key={hex}>
                <button
                  type="button"
                  className="forum-row"
                  {...actionAttributes('forum.open')}
                  data-testid={`forum-${hex.slice(0, 8)}`}
                  onClick={() => onOpen(forum)}
                >
                  <span className="forum-row-title">
                    <MdForum aria-hidden="true" />
                    <span>{forum.title}</span>
                  </span>
                  {forum.description !== '' && <span className="forum-row-description">{forum.description}</span>}
                  <span className="forum-meta">
                    {tr('forums.postCount', { n: forum.posts })}
                    {' · '}
                    {forum.lastActivity ? tr('forums.lastActivity', { time: relativeTime(forum.lastActivity) }) : tr('forums.noActivity')}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
