// The built page in Chromium: the web-view floor and what the page loads.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { distDir } from '../support/dist';
import { servePage, type PageServer } from '../support/server';
import { launchChromium } from '../support/browser';

let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  server = await servePage(distDir());
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)';

/** Opens the page with `userAgent` (undefined: the browser's own) and records every request. */
async function openPage(userAgent: string | undefined): Promise<{ page: Page; requests: string[] }> {
  const context = await browser.newContext(userAgent === undefined ? {} : { userAgent });
  const page = await context.newPage();
  const requests: string[] = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(server.origin + '/index.html', { waitUntil: 'load' });
  return { page, requests };
}

/** Lets the main script finish any work it scheduled after load. */
async function settle(page: Page): Promise<void> {
  await page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
  );
}

describe('web-view floor', () => {
  const refusal =
    'This device\u2019s WebView is Chrome 112, but Quorin is tested on 113 or newer. ' +
    'Update \u201CAndroid System WebView\u201D (or Chrome) in the Play Store, then reopen the app.';

  it('refuses Chrome 112 and the main script renders nothing', async () => {
    const { page, requests } = await openPage(`${linux} Chrome/112.0.5615.0 Safari/537.36`);
    await settle(page);
    expect(await page.evaluate(() => window.__WEBVIEW_UNSUPPORTED__)).toBe(true);
    expect(await page.locator('#root h1').textContent()).toBe('WebView too old');
    expect(await page.locator('#root p').textContent()).toBe(refusal);
    // The refusal layer is all of root: the main script loaded but drew nothing.
    expect(await page.evaluate(() => document.getElementById('root')!.children.length)).toBe(1);
    expect(await page.locator('[data-testid="splash"]').count()).toBe(0);
    expect(requests.some((u) => /\/assets\/index-[^/]+\.js$/.test(u))).toBe(true);
    const layer = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('#root > div')!);
      return [s.position, s.backgroundColor, s.color];
    });
    expect(layer).toEqual(['fixed', 'rgb(34, 34, 34)', 'rgb(238, 238, 238)']);
    await page.context().close();
  });

  it('judges by the first engine named: Chromium/90 before Chrome/120 is refused', async () => {
    const { page } = await openPage(`${linux} Chromium/90.0.4430.0 Chrome/120.0.0.0 Safari/537.36`);
    expect(await page.evaluate(() => window.__WEBVIEW_UNSUPPORTED__)).toBe(true);
    expect(await page.locator('#root p').textContent()).toMatch(/^This device\u2019s WebView is Chrome 90, /);
    await page.context().close();
  });

  const starting: [string, string | undefined][] = [
    ['Chrome 113', `${linux} Chrome/113.0.0.0 Safari/537.36`],
    ["the browser's own headless agent", undefined],
    ['an agent naming neither engine', 'Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0'],
  ];
  it.each(starting)('starts the page for %s', async (_name, userAgent) => {
    const { page, requests } = await openPage(userAgent);
    await page.locator('[data-testid="splash"]').waitFor({ timeout: 10_000 });
    expect(await page.evaluate(() => window.__WEBVIEW_UNSUPPORTED__)).toBeUndefined();
    expect(await page.locator('#root h1', { hasText: 'WebView too old' }).count()).toBe(0);
    // The page asks only its own origin for anything.
    expect(requests.length).toBeGreaterThan(0);
    for (const url of requests) expect(url.startsWith(server.origin + '/')).toBe(true);
    await page.context().close();
  });
});
