// The Chats list's one feed: discussions, video posts and top-level comments
// by their latest activity, or a search's answer in its own order.
import type { CommentRow } from '../features/comments/api';
import type { DiscussionRecord } from '../features/discussions/api';
import type { SearchRow } from '../features/search/api';
import type { VideoPostRecord } from '../features/video-posts/api';
import { Identifier, toHex } from '../rpc/identifier';

export type FeedItem =
  | { type: 'discussion'; data: DiscussionRecord; time: number }
  | { type: 'videoPost'; data: VideoPostRecord; time: number }
  | { type: 'comment'; data: CommentRow; time: number };

/** The types a search looks in, and how many rows it asks for. */
export const SEARCH_TYPES = ['discussion', 'videoPost', 'comment'];
export const SEARCH_LIMIT = 50;
/** The shortest text that searches. */
export const SEARCH_MIN = 3;

const num = (v: unknown): number => (typeof v === 'number' ? v : 0);

/** A discussion's place in time: its newest message, else its creation. */
export function discussionTime(d: DiscussionRecord): number {
  const latest = num(d.latestMessageTime);
  return latest !== 0 ? latest : num(d.createdAt);
}

export function discussionItem(d: DiscussionRecord): FeedItem {
  return { type: 'discussion', data: d, time: discussionTime(d) };
}

/** Newest first; equal times keep discussions, then video posts, then comments, each in its answer's order. */
export function feedOf(discussions: readonly DiscussionRecord[], videoPosts: readonly VideoPostRecord[], comments: readonly CommentRow[]): FeedItem[] {
  const items: FeedItem[] = [
    ...discussions.map(discussionItem),
    ...videoPosts.map((v): FeedItem => ({ type: 'videoPost', data: v, time: num(v.createdAt) })),
    ...comments.map((c): FeedItem => ({ type: 'comment', data: c, time: num(c.createdAt) })),
  ];
  // Array.prototype.sort is stable.
  return items.sort((a, b) => b.time - a.time);
}

/** A search's answer as feed items, in the answer's (relevance) order. */
export function searchFeed(rows: readonly SearchRow[]): FeedItem[] {
  return rows.map((row): FeedItem => {
    if (row.docType === 'discussion') return discussionItem(row as DiscussionRecord);
    if (row.docType === 'videoPost') return { type: 'videoPost', data: row as VideoPostRecord, time: num(row.createdAt) };
    return { type: 'comment', data: row as unknown as CommentRow, time: num(row.createdAt) };
  });
}

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || v instanceof Uint8Array;

/** The item's hash as hexadecimal text ('' without one). */
export function itemHex(item: FeedItem): string {
  return isId(item.data.hash) ? toHex(item.data.hash) : '';
}

type Hashed = { hash?: unknown };

/** The record with that hash among the list, else among the search results of that type. */
function find<R extends Hashed>(type: FeedItem['type'], hex: string, list: readonly R[], results: readonly FeedItem[] | null): R | undefined {
  const inList = list.find((d) => isId(d.hash) && toHex(d.hash) === hex);
  if (inList) return inList;
  return results?.find((i) => i.type === type && itemHex(i) === hex)?.data as R | undefined;
}

export const findDiscussion = (hex: string, list: readonly DiscussionRecord[], results: readonly FeedItem[] | null) =>
  find('discussion', hex, list, results);
export const findVideoPost = (hex: string, list: readonly VideoPostRecord[], results: readonly FeedItem[] | null) =>
  find('videoPost', hex, list, results);
