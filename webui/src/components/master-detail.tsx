// Two panes, a fixed 320 px list and the detail. A narrow window (at most
// 768 px wide) shows one pane at a time: the list while nothing is
// selected, the detail with a back button while something is.
import { useSyncExternalStore, type ReactNode } from 'react';
import { MdArrowBack } from 'react-icons/md';
import { useT } from '../i18n';
import './master-detail.css';

export const NARROW_QUERY = '(max-width: 768px)';

function subscribeNarrow(onChange: () => void): () => void {
  const query = window.matchMedia(NARROW_QUERY);
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

/** Whether the window is narrow; follows resizes. */
export function useNarrow(): boolean {
  return useSyncExternalStore(
    subscribeNarrow,
    () => window.matchMedia(NARROW_QUERY).matches,
    () => false,
  );
}

export interface MasterDetailProps {
  master: ReactNode;
  detail: ReactNode;
  /** Something is chosen: the narrow layout shows the detail. */
  selected: boolean;
  onBack(): void;
  testId?: string;
  /** A class of the screen's own beside "master-detail". */
  className?: string;
}

export function MasterDetail({ master, detail, selected, onBack, testId, className }: MasterDetailProps) {
  const tr = useT();
  const narrow = useNarrow();
  const classes = (layout: string) => ['master-detail', layout, className].filter(Boolean).join(' ');
  if (narrow) {
    return (
      <div className={classes('narrow')} data-testid={testId}>
        {selected ? (
          <div className="master-detail-detail" data-testid="master-detail-detail">
            <button type="button" className="master-detail-back" onClick={onBack} data-testid="master-detail-back">
              <MdArrowBack aria-hidden="true" /> {tr('common.back')}
            </button>
            {detail}
          </div>
        ) : (
          <div className="master-detail-master" data-testid="master-detail-master">
            {master}
          </div>
        )}
      </div>
    );
  }
  return (
    <div className={classes('wide')} data-testid={testId}>
      <div className="master-detail-master" data-testid="master-detail-master">
        {master}
      </div>
      <div className="master-detail-detail" data-testid="master-detail-detail">
        {detail}
      </div>
    </div>
  );
}
