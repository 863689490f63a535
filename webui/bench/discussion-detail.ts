// The discussion detail with Markdown messages: opening on 80 messages of
// about 1 KB of Markdown and applying a refresh that brings 110, against the
// same texts drawn as plain paragraphs, in the system's Chromium. Run by
// hand: `npm run bench:discussion`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';
import type { Result } from './discussion-detail.page';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 15);

async function main() {
  const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), 'discussion-detail.page.tsx'));
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setContent('<!doctype html><title>bench</title>');
    await page.addScriptTag({ content: script });
    const r: Result = await page.evaluate(
      (n) => (globalThis as unknown as { discussionDetailBench(n: number): Promise<Result> }).discussionDetailBench(n),
      rounds,
    );
    const ms = (v: number) => `${v.toFixed(1)} ms`;
    console.log(`80 messages of 1 KB, then a refresh bringing 110 (${r.shownAfterRefresh} shown after it); ${rounds} rounds, medians`);
    console.log(`detail with Markdown ${ms(r.detail)} vs plain paragraphs ${ms(r.plain)}: ratio ${(r.detail / r.plain).toFixed(1)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
