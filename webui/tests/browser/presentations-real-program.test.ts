// The Presentations view against the real program with an identity: a file
// whose slides carry style injections and a remote picture in their position
// and element, and a slide of a kind nobody knows, is imported through the
// file input, stored, listed, previewed and presented, and the page asks
// nothing of any other origin while doing so. Runs where the build has the
// programs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { startRealProgram, type RealProgram } from '../support/real-program';

// A documentation address: nothing answers there, and nothing may ask.
const REMOTE = 'http://203.0.113.9';
const DECK = {
  title: 'Hostile deck',
  slides: [
    {
      id: 'styled',
      position: { x: `1;background:url(${REMOTE}/x.png)`, y: 0, scale: `1;background-image:url(${REMOTE}/s.png)` },
      element: {
        type: 'bars',
        tone: `x;background:url(${REMOTE}/t.png)`,
        heading: 'Bars',
        bars: [{ label: 'a', width: `50%;background:url(${REMOTE}/b.png)`, value: 'v' }],
      },
    },
    {
      id: 'remote-picture',
      position: { x: 1200, y: 0 },
      element: { type: 'image', src: `${REMOTE}/beacon.png`, imageWidth: `1px;background:url(${REMOTE}/w.png)` },
    },
    { id: 'card', position: { x: 2400, y: 0 }, element: { type: 'card', heading: 'Card', body: [`<img src="${REMOTE}/i.png">`] } },
    { id: 'unknown', position: { x: 3600, y: 0 }, element: { type: 'hologram' } },
  ],
};

describe('the Presentations view against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const requested: string[] = [];

  beforeAll(async () => {
    program = await startRealProgram({ identity: 'Slides Tester' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.on('request', (r) => requested.push(r.url()));
    await context.addInitScript(() => localStorage.setItem('quorin.feature.presentations', '1'));
    page = await context.newPage();
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
    await page.locator('[data-testid="nav-gettingStarted"]').waitFor({ timeout: 30_000 });
    await page.locator('[data-testid="nav-presentations"]').click();
    await page.locator('[data-testid="presentations-sidebar"]').waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);

  it('imports, lists, previews and presents hostile slides without leaving the origin', async () => {
    await testid('presentation-file-input').setInputFiles({ name: 'deck.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(DECK)) });
    const row = page.locator('[data-testid^="presentation-item-"]', { hasText: 'Hostile deck' });
    await row.waitFor({ timeout: 30_000 });
    await row.click();
    await testid('presentation-preview').waitFor();
    const list = await testid('presentation-slide-list').locator('li').evaluateAll((items) => items.map((li) => [...li.children].map((c) => c.textContent)));
    expect(list).toEqual([
      ['1', 'bars', 'Bars'],
      ['2', 'image', 'remote-picture'],
      ['3', 'card', 'Card'],
      ['4', 'hologram', 'unknown'],
    ]);
    // The remote picture is a link showing its address.
    expect(await page.locator('.presentation-embedded #remote-picture a').textContent()).toBe(`${REMOTE}/beacon.png`);

    await testid('presentation-play-button').click();
    await page.locator('.presentation-fullscreen').waitFor();
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
    await expect.poll(() => page.evaluate(() => document.querySelector('.presentation-fullscreen .step.active')?.id)).toBe('styled');
    await page.keyboard.press('Escape');
    await testid('presentation-preview').waitFor();
    expect(await row.getAttribute('class')).toContain('selected');

    const origin = new URL(program.url).origin;
    const elsewhere = requested.filter((url) => !url.startsWith('data:') && new URL(url).origin !== origin);
    expect(requested.some((url) => url.startsWith(origin))).toBe(true);
    expect(elsewhere).toEqual([]);
  });
});
