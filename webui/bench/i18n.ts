// The page's translate function over every English key, in the system's
// Chromium where the page runs it: cold (parse and format), warm (format
// only), each against a plain lookup of the same keys. Run by hand:
// `npm run bench:i18n`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './i18n.page';

runPageBench<Result>('i18n.page.ts', 'i18nBench', 40, (r, rounds) => [
  `${r.keys} keys; ${rounds} rounds, medians`,
  `cold t ${ms(r.cold, 3)} vs lookup ${ms(r.lookup, 3)}: ratio ${(r.cold / r.lookup).toFixed(1)}`,
  `warm t ${ms(r.warm, 3)} vs lookup ${ms(r.lookup, 3)}: ratio ${(r.warm / r.lookup).toFixed(1)}`,
]);
