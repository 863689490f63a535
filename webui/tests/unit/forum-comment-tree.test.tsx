// The comment thread's shape as the page builds it from a post's comments:
// where replies go when their parent is missing or is themselves, how many
// lie below each comment, and what a thread too long for recursion does.
import { describe, expect, it } from 'vitest';
import { buildCommentTree, isEdited, type CommentNodeData } from '../../src/components/forums/comment-tree';
import { forumTarget } from '../../src/components/forums/forum-text';
import { statementSubjects } from '../../src/components/forums/post-view';
import type { ForumCommentItem } from '../../src/components/forums/types';
import { Identifier, toHex } from '../../src/rpc/identifier';

const id = (n: number) => {
  const bytes = new Uint8Array(32);
  new DataView(bytes.buffer).setUint32(0, n);
  return new Identifier(bytes);
};
const comment = (hash: number, replyTo?: number, uid = 1): ForumCommentItem => ({
  hash: id(hash),
  uid: id(uid),
  post: id(0),
  replyTo: replyTo === undefined ? undefined : id(replyTo),
  body: `c${hash}`,
  withdrawn: false,
  createdAt: hash,
});

/** A tree as nested [hash, descendants, children] for comparing. */
type Shape = [number, number, Shape[]];
const shape = (nodes: CommentNodeData[]): Shape[] =>
  nodes.map((n) => [new DataView(Identifier.from(n.comment.hash).bytes.buffer).getUint32(0), n.descendants, shape(n.children)]);

describe('comment tree', () => {
  const cases: [string, ForumCommentItem[], Shape[]][] = [
    ['no comments', [], []],
    [
      'a reply to a comment not loaded stands at the top with its own replies under it',
      [comment(1), comment(2, 99), comment(3, 2)],
      [[1, 0, []], [2, 1, [[3, 0, []]]]],
    ],
    ['a comment answering itself stands at the top', [comment(1, 1), comment(2, 1)], [[1, 1, [[2, 0, []]]]]],
    [
      'one reply with two replies of its own counts three below the first',
      [comment(1), comment(2, 1), comment(3, 2), comment(4, 2)],
      [[1, 3, [[2, 2, [[3, 0, []], [4, 0, []]]]]]],
    ],
    ['a reply listed before its parent still goes under it', [comment(2, 1), comment(1)], [[1, 1, [[2, 0, []]]]]],
    ['a comment listed twice shows once', [comment(1), comment(2, 1), comment(2, 1)], [[1, 1, [[2, 0, []]]]]],
  ];
  it.each(cases)('%s', (_what, comments, want) => {
    expect(shape(buildCommentTree(comments))).toEqual(want);
  });

  it('counts a chain of ten thousand replies without running out of stack', () => {
    const chain = Array.from({ length: 10_000 }, (_, i) => comment(i + 1, i === 0 ? undefined : i));
    const [root] = buildCommentTree(chain);
    expect(root.descendants).toBe(9_999);
    expect(root.children[0].descendants).toBe(9_998);
  });
});

describe('forum items', () => {
  it('shows "edited" only for an item not withdrawn that changed after it was made', () => {
    const cases: [boolean, number | undefined, boolean][] = [
      [false, 11, true],
      [false, 10, false],
      [false, 9, false],
      [false, undefined, false],
      [true, 11, false],
    ];
    for (const [withdrawn, updatedAt, want] of cases) expect(isEdited({ withdrawn, createdAt: 10, updatedAt }), `${withdrawn} ${updatedAt}`).toBe(want);
  });

  it('keeps only forum links and web addresses as link targets', () => {
    const hex = 'aB'.repeat(32);
    const cases: [string, string][] = [
      [`sorv:${hex}`, `sorv:${hex}`],
      [`  sorv:${hex}\t`, `sorv:${hex}`],
      [`sorv:${hex}0`, ''],
      [`sorv:${hex.slice(1)}`, ''],
      [`xsorv:${hex}`, ''],
      [`SORV:${hex}`, ''],
      ['HTTPS://x', 'HTTPS://x'],
      ['http://a b', ''],
      ['https://', ''],
      ['ftp://x', ''],
      ['mailto:a', ''],
      ['javascript:x', ''],
      ['/image/ab', ''],
    ];
    for (const [target, want] of cases) expect(forumTarget(target), target).toBe(want);
  });

  it('asks about the post, its comments, then each author once with the post author first', () => {
    const comments = [comment(2, undefined, 7), comment(3, undefined, 1), comment(4, undefined, 7), comment(5, undefined, 8)];
    expect(statementSubjects(id(1), id(1), comments).map(toHex)).toEqual([1, 2, 3, 4, 5, 1, 7, 8].map((n) => toHex(id(n))));
  });
});
