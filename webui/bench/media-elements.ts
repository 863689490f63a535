// Media elements under a stream of download signals: 200 mounted
// LoadingImages on 20 missing files while 2,000 "download.progress" signals
// pass the main store's handler, against the same signals with nothing
// mounted, in the system's Chromium. Run by hand: `npm run bench:media`;
// QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';
import type { Result } from './media-elements.page';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 15);

async function main() {
  const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), 'media-elements.page.tsx'));
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setContent('<!doctype html><title>bench</title>');
    await page.addScriptTag({ content: script });
    const r: Result = await page.evaluate(
      (n) => (globalThis as unknown as { mediaElementsBench(n: number): Promise<Result> }).mediaElementsBench(n),
      rounds,
    );
    const ms = (v: number) => `${v.toFixed(2)} ms`;
    console.log(`2000 download.progress signals over 20 files; ${rounds} rounds, medians`);
    console.log(`200 LoadingImages mounted ${ms(r.mounted)} vs none ${ms(r.bare)}: ratio ${(r.mounted / r.bare).toFixed(1)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
