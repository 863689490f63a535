// The main store under a stream of transfer signals: 10,000
// "download.progress" signals over 20 downloads applied through the store's
// signal handler (one immutable change and a subscriber call each), against
// 10,000 Map.set of the same records merged into a plain map, in the
// system's Chromium where the page runs them. Run by hand:
// `npm run bench:store`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './store-signals.page';

runPageBench<Result>('store-signals.page.ts', 'storeSignalsBench', 40, (r, rounds) => [
  `10000 download.progress signals over 20 downloads; ${rounds} rounds, medians`,
  `store ${ms(r.store)} vs Map.set ${ms(r.mapSet)}: ratio ${(r.store / r.mapSet).toFixed(1)}`,
  `per signal: store ${((r.store * 1000) / 10_000).toFixed(2)} µs, Map.set ${((r.mapSet * 1000) / 10_000).toFixed(2)} µs`,
]);
