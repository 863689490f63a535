// The main store under a stream of transfer signals: 10,000
// "download.progress" signals over 20 downloads applied through the store's
// signal handler (one immutable change and a subscriber call each), against
// 10,000 Map.set of the same records merged into a plain map, in the
// system's Chromium where the page runs them. Run by hand:
// `npm run bench:store`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';
import type { Result } from './store-signals.page';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 40);

async function main() {
  const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), 'store-signals.page.ts'));
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setContent('<!doctype html><title>bench</title>');
    await page.addScriptTag({ content: script });
    const r: Result = await page.evaluate(
      (n) => (globalThis as unknown as { storeSignalsBench(n: number): Result }).storeSignalsBench(n),
      rounds,
    );
    const ms = (v: number) => `${v.toFixed(2)} ms`;
    console.log(`10000 download.progress signals over 20 downloads; ${rounds} rounds, medians`);
    console.log(`store ${ms(r.store)} vs Map.set ${ms(r.mapSet)}: ratio ${(r.store / r.mapSet).toFixed(1)}`);
    console.log(`per signal: store ${((r.store * 1000) / 10_000).toFixed(2)} µs, Map.set ${((r.mapSet * 1000) / 10_000).toFixed(2)} µs`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
