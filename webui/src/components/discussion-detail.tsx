// One discussion's messages, composer and menu. This first form shows only the name; the
// Chats page and the detail are built side by side against this one entry point.
import type { DiscussionRecord } from '../features/discussions/api';

export interface DiscussionDetailProps {
  discussion: DiscussionRecord;
}

export function DiscussionDetail({ discussion }: DiscussionDetailProps) {
  return <section data-testid="discussion-detail">{typeof discussion.name === 'string' ? discussion.name : ''}</section>;
}
