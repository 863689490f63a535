// The page's translate function over every English key, in the system's
// Chromium where the page runs it: cold (parse and format), warm (format
// only), each against a plain lookup of the same keys. Run by hand:
// `npm run bench:i18n`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';
import type { Result } from './i18n.page';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 40);

async function main() {
  const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), 'i18n.page.ts'));
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setContent('<!doctype html><title>bench</title>');
    await page.addScriptTag({ content: script });
    const r: Result = await page.evaluate((n) => (globalThis as unknown as { i18nBench(n: number): Result }).i18nBench(n), rounds);
    const ms = (v: number) => `${v.toFixed(3)} ms`;
    console.log(`${r.keys} keys; ${rounds} rounds, medians`);
    console.log(`cold t ${ms(r.cold)} vs lookup ${ms(r.lookup)}: ratio ${(r.cold / r.lookup).toFixed(1)}`);
    console.log(`warm t ${ms(r.warm)} vs lookup ${ms(r.lookup)}: ratio ${(r.warm / r.lookup).toFixed(1)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
