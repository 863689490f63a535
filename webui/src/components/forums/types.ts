// What the forum screens pass between them.
import type { Identifier } from '../../rpc/identifier';
import type { ForumEntry } from '../../features/forums/api';

/** A forum the identity follows, as the list gives it. */
export type FollowedForum = ForumEntry;

/** A post as `forum.posts` gives it, or as the page builds it when a link opens one. */
export interface ForumPostItem {
  hash: Identifier;
  uid: Identifier;
  forum: Identifier;
  license: Identifier;
  /** The post this one cross-posts; absent for an ordinary post. */
  crossOf?: Identifier;
  title: string;
  body: string;
  withdrawn: boolean;
  commentCount: number;
  createdAt: number;
  updatedAt?: number;
}

/** A comment as `forum.comments` gives it, oldest first. */
export interface ForumCommentItem {
  hash: Identifier;
  uid: Identifier;
  post: Identifier;
  /** The comment answered; absent for a top-level comment. */
  replyTo?: Identifier;
  body: string;
  withdrawn: boolean;
  createdAt: number;
  updatedAt?: number;
}
