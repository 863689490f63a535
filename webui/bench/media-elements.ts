// Media elements under a stream of download signals: 200 mounted
// LoadingImages on 20 missing files while 2,000 "download.progress" signals
// pass the main store's handler, against the same signals with nothing
// mounted, in the system's Chromium. Run by hand: `npm run bench:media`;
// QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './media-elements.page';

runPageBench<Result>('media-elements.page.tsx', 'mediaElementsBench', 15, (r, rounds) => [
  `2000 download.progress signals over 20 files; ${rounds} rounds, medians`,
  `200 LoadingImages mounted ${ms(r.mounted)} vs none ${ms(r.bare)}: ratio ${(r.mounted / r.bare).toFixed(1)}`,
]);
