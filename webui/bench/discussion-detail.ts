// The discussion detail with Markdown messages: opening on 80 messages of
// about 1 KB of Markdown and applying a refresh that brings 110, against the
// same texts drawn as plain paragraphs, in the system's Chromium. Run by
// hand: `npm run bench:discussion`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './discussion-detail.page';

runPageBench<Result>('discussion-detail.page.tsx', 'discussionDetailBench', 15, (r, rounds) => [
  `80 messages of 1 KB, then a refresh bringing 110 (${r.shownAfterRefresh} shown after it); ${rounds} rounds, medians`,
  `detail with Markdown ${ms(r.detail, 1)} vs plain paragraphs ${ms(r.plain, 1)}: ratio ${(r.detail / r.plain).toFixed(1)}`,
]);
