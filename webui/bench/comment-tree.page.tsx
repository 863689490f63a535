// The measuring half of bench/comment-tree.ts, run inside Chromium: building
// the thread of 2,000 comments and drawing it, in a chain (each comment
// answers the one before), a fan (all answer the first) and a mix (chains of
// 20 under 100 top-level comments), against building a Map of the same
// hashes in one pass. `commentTreeBench(rounds)` returns the medians.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { CommentTree, buildCommentTree, type CommentActions } from '../src/components/forums/comment-tree';
import type { ForumCommentItem } from '../src/components/forums/types';
import { Identifier, toHex } from '../src/rpc/identifier';
import { useMainStore } from '../src/store/main-store';

export const COMMENTS = 2000;

export interface ShapeResult {
  shape: string;
  build: number;
  render: number;
  map: number;
}

const id = (n: number) => {
  const bytes = new Uint8Array(32);
  new DataView(bytes.buffer).setUint32(28, n);
  return new Identifier(bytes);
};
const ME = id(0xffff_fff0);
const AUTHOR = id(0xffff_fff1);
const POST = id(0xffff_fff2);

/** Fresh comment objects, as each decoded answer brings: identifiers whose text is not computed yet. */
function comments(parentOf: (i: number) => number | undefined): ForumCommentItem[] {
  return Array.from({ length: COMMENTS }, (_, i) => {
    const parent = parentOf(i);
    return {
      hash: id(i + 1),
      uid: i % 3 === 0 ? ME : AUTHOR,
      post: POST,
      replyTo: parent === undefined ? undefined : id(parent + 1),
      body: `Comment ${i + 1}: a sentence or two, with *emphasis* and \`code\`.`,
      withdrawn: false,
      createdAt: 1_700_000_000_000 + i * 1000,
    };
  });
}

const SHAPES: [string, (i: number) => number | undefined][] = [
  ['chain', (i) => (i === 0 ? undefined : i - 1)],
  ['fan', (i) => (i === 0 ? undefined : 0)],
  ['100 chains of 20', (i) => (i % 20 === 0 ? undefined : i - 1)],
];

const actions: CommentActions = { reply: async () => true, edit: async () => true, withdraw: () => {} };

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(work: () => void): number {
  const t0 = performance.now();
  work();
  return performance.now() - t0;
}

function round(parentOf: (i: number) => number | undefined): { build: number; render: number; map: number } {
  const forMap = comments(parentOf);
  const map = time(() => {
    const byHash = new Map<string, ForumCommentItem>();
    for (const c of forMap) byHash.set(toHex(c.hash), c);
  });
  const forBuild = comments(parentOf);
  const build = time(() => buildCommentTree(forBuild));
  const forRender = comments(parentOf);
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  const render = time(() => flushSync(() => root.render(<CommentTree comments={forRender} actions={actions} />)));
  if (host.querySelectorAll('.forum-comment').length !== COMMENTS) throw new Error('bench: the thread does not show every comment');
  root.unmount();
  host.remove();
  return { build, render, map };
}

(globalThis as unknown as { commentTreeBench(rounds: number): ShapeResult[] }).commentTreeBench = (rounds) => {
  useMainStore.setState({ rpc: null, identity: { uid: ME, name: 'Me' }, contacts: [], contactMap: {} });
  return SHAPES.map(([shape, parentOf]) => {
    for (let i = 0; i < 2; i++) round(parentOf);
    const runs = Array.from({ length: rounds }, () => round(parentOf));
    return {
      shape,
      build: median(runs.map((r) => r.build)),
      render: median(runs.map((r) => r.render)),
      map: median(runs.map((r) => r.map)),
    };
  });
};
