// First paint of the built page against a blank page, both served by the
// same loopback server to the same Chromium, each load in a fresh context (no
// cache). Run by hand after a build: `npm run bench` (dist from
// QUORIN_WEBUI_DIST, else webui/dist); QUORIN_BENCH_ROUNDS sets the rounds.
import { statSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { distDir } from '../tests/support/dist';
import { servePage } from '../tests/support/server';
import { launchChromium } from '../tests/support/browser';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 25);

interface Paint {
  firstPaint: number;
  firstContentfulPaint: number;
}

async function measure(browser: Browser, url: string): Promise<Paint> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const paint = await page.evaluate(
    () =>
      new Promise<Paint>((resolve, reject) => {
        setTimeout(() => reject(new Error('no paint within 10 s')), 10_000);
        const found: Record<string, number> = {};
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) found[e.name] = e.startTime;
          if ('first-paint' in found && 'first-contentful-paint' in found) {
            resolve({ firstPaint: found['first-paint'], firstContentfulPaint: found['first-contentful-paint'] });
          }
        }).observe({ type: 'paint', buffered: true });
      }),
  );
  await context.close();
  return paint;
}

const median = (values: number[]) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const dist = distDir();
  const server = await servePage(dist);
  // Blank but for one character: a page that draws nothing reports no paint.
  server.addDocument('/blank.html', '<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>blank</title></head><body>.</body></html>');
  const browser = await launchChromium();
  try {
    const page: Paint[] = [];
    const blank: Paint[] = [];
    await measure(browser, server.origin + '/index.html'); // warm the browser and the server
    for (let i = 0; i < rounds; i++) {
      page.push(await measure(browser, server.origin + '/index.html'));
      blank.push(await measure(browser, server.origin + '/blank.html'));
    }
    const fp = [median(page.map((p) => p.firstPaint)), median(blank.map((p) => p.firstPaint))];
    const fcp = [median(page.map((p) => p.firstContentfulPaint)), median(blank.map((p) => p.firstContentfulPaint))];
    const script = readdirSync(join(dist, 'assets')).find((f) => f.endsWith('.js'))!;
    console.log(`rounds: ${rounds} (medians, ms from navigation start)`);
    console.log(`first paint:            page ${fp[0].toFixed(1)}  blank ${fp[1].toFixed(1)}  ratio ${(fp[0] / fp[1]).toFixed(2)}`);
    console.log(`first contentful paint: page ${fcp[0].toFixed(1)}  blank ${fcp[1].toFixed(1)}  ratio ${(fcp[0] / fcp[1]).toFixed(2)}`);
    console.log(`main script: /assets/${script}, ${statSync(join(dist, 'assets', script)).size} bytes`);
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
