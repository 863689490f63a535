// Agree and disagree beside a post or comment, with the value they add up
// to, and the way into the quick sheet. A score only moves an item in an
// ordering, it never hides one; the page does not even reorder yet.
import { MdMoreHoriz } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import type { Identifier } from '../../rpc/identifier';
import { useViewStore } from '../../store/view-store';
import { QuickSheet } from './quick-sheet';
import { useStatementActions } from './statement-actions';
import { useStatements } from './statement-context';
import './statements.css';

export interface StatementBarProps {
  subject: Identifier | Uint8Array;
  subjectType: 'forumPost' | 'forumComment';
  author: Identifier | Uint8Array;
}

export function StatementBar({ subject, subjectType, author }: StatementBarProps) {
  const tr = useT();
  const statements = useStatements();
  const actions = useStatementActions(statements?.key);
  const { authorName } = useAuthorship();
  if (!statements) return null;
  const summary = statements.summaryOf(subject);
  const value = (summary?.scoreUp ?? 0) - (summary?.scoreDown ?? 0);
  const myScore = summary?.myScore ?? 0;
  // Every press sends: the backend knows the score held and decides what a repeat means.
  const score = (score: 1 | -1) => void actions.react({ kind: 'score', subjectType, subject, score });
  const openSheet = () =>
    useViewStore
      .getState()
      .modal.open(<QuickSheet forumKey={statements.key} subject={subject} subjectType={subjectType} author={author} authorName={authorName(author)} />);
  return (
    <span className="forum-score" data-testid="forum-score" title={tr('forums.score.tooltip')}>
      <button type="button" className={myScore === 1 ? 'forum-score-button active' : 'forum-score-button'} {...actionAttributes('forum.score.up')} aria-pressed={myScore === 1} onClick={() => score(1)}>
        ▲
      </button>
      <span className="forum-score-value" data-testid="forum-score-value">
        {value}
      </span>
      <button type="button" className={myScore === -1 ? 'forum-score-button active' : 'forum-score-button'} {...actionAttributes('forum.score.down')} aria-pressed={myScore === -1} onClick={() => score(-1)}>
        ▼
      </button>
      <button type="button" className="icon-button forum-moderate" {...actionAttributes('forum.moderate')} onClick={openSheet}>
        <MdMoreHoriz aria-hidden="true" />
      </button>
    </span>
  );
}
