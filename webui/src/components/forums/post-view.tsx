// One forum post with its threaded comments. (Entry point; the screen is
// being built.)
import type { Identifier } from '../../rpc/identifier';
import type { FollowedForum, ForumPostItem } from './types';

export interface PostViewProps {
  forum: FollowedForum;
  /** Shown at once while the full post and its comments load. */
  initial: ForumPostItem;
  /** Every followed forum, for cross-posting. */
  forums: FollowedForum[];
  onBack: () => void;
  onOpenOriginal: (crossOf: Identifier) => void;
  /** A comment to scroll to and mark. */
  highlight?: Identifier;
}

export function PostView(props: PostViewProps) {
  return <article data-testid="forum-post">{props.initial.title}</article>;
}
