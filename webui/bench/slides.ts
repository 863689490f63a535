// The slide markup of 500 mixed slides in the system's Chromium, against
// concatenating the same slides' escaped texts alone. Run by hand:
// `npm run bench:slides`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './slides.page';

runPageBench<Result>('slides.page.ts', 'slidesBench', 30, (r, rounds) => [
  `${r.slides} slides; ${rounds} rounds, medians`,
  `render ${ms(r.render, 3)} vs escaped texts ${ms(r.escaped, 3)}: ratio ${(r.render / r.escaped).toFixed(1)}`,
]);
