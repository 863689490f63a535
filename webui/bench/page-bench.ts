// One page-side benchmark in the system's Chromium, as the page runs it:
// the module `pageFile` (beside this file) is bundled into a blank page and
// the global function `entry` it defines is called with the number of rounds
// (QUORIN_BENCH_ROUNDS, else `defaultRounds`); `report` turns its result into
// the lines printed. A failure ends the process with status 1.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';

export const ms = (v: number, digits = 2) => `${v.toFixed(digits)} ms`;

export function runPageBench<R>(pageFile: string, entry: string, defaultRounds: number, report: (r: R, rounds: number) => string[]): void {
  const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? defaultRounds);
  const run = async () => {
    const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), pageFile));
    const browser = await launchChromium();
    try {
      const page = await browser.newPage();
      page.on('pageerror', (e) => console.error('page error:', e.message));
      await page.setContent('<!doctype html><title>bench</title>');
      await page.addScriptTag({ content: script });
      const r = (await page.evaluate(
        ([name, n]) => (globalThis as unknown as Record<string, (n: number) => unknown>)[name](n),
        [entry, rounds] as const,
      )) as R;
      for (const line of report(r, rounds)) console.log(line);
    } finally {
      await browser.close();
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
