// A post's comment thread: building the tree of 2,000 comments and drawing
// it, in a chain, a fan and a mix, against building a Map of the same hashes
// in one pass, in the system's Chromium. Run by hand: `npm run bench:comment-tree`;
// QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import { COMMENTS, type ShapeResult } from './comment-tree.page';

runPageBench<ShapeResult[]>('comment-tree.page.tsx', 'commentTreeBench', 9, (results, rounds) => [
  `${COMMENTS} comments; ${rounds} rounds, medians`,
  ...results.map(
    (r) =>
      `${r.shape}: map ${ms(r.map, 3)}, build ${ms(r.build, 3)} (ratio ${(r.build / r.map).toFixed(1)}), render ${ms(r.render, 1)} (ratio ${(r.render / r.map).toFixed(0)})`,
  ),
]);
