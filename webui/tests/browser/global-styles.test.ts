// The page-wide style sheet of the built page, in Chromium, on a fixture
// document that carries the shell's element ids.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { distDir } from '../support/dist';
import { servePage, type PageServer } from '../support/server';
import { launchChromium } from '../support/browser';

let server: PageServer;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let requests: string[];

beforeAll(async () => {
  const dist = distDir();
  const index = readFileSync(join(dist, 'index.html'), 'utf8');
  const sheet = /<link rel="stylesheet"[^>]*href="([^"]+)"/.exec(index)?.[1];
  if (!sheet) throw new Error('index.html links no style sheet');
  server = await servePage(dist);
  // Transitions off: each check reads the settled value at once.
  server.addDocument(
    '/fixture.html',
    `<!doctype html><html lang="en"><head><meta charset="UTF-8">
     <link rel="stylesheet" href="${sheet}">
     <style>*, *::before { transition: none !important; }</style>
     </head><body></body></html>`,
  );
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  page = await context.newPage();
  requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(server.origin + '/fixture.html');
});

afterEach(async () => {
  await context.close();
});

/** Sets the root element's attributes (null removes one). */
async function setRoot(attrs: Record<string, string | null>): Promise<void> {
  await page.evaluate((a) => {
    for (const [name, value] of Object.entries(a)) {
      if (value === null) document.documentElement.removeAttribute(name);
      else document.documentElement.setAttribute(name, value);
    }
  }, attrs);
}

/** Puts the shell's layout into the body: the top bar only on the desktop, as the shell does. */
async function mountLayout(opts: { topbar: boolean; aside: boolean }): Promise<void> {
  await page.evaluate(({ topbar, aside }) => {
    const layout = document.createElement('div');
    layout.id = 'layout';
    if (aside) layout.className = 'aside';
    for (const id of [...(topbar ? ['topbar'] : []), 'nav', 'main', 'aside']) {
      const el = document.createElement('div');
      el.id = id;
      layout.appendChild(el);
    }
    document.body.appendChild(layout);
  }, opts);
}

const rootVar = (name: string) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

const gridOf = () =>
  page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('layout')!);
    return { columns: s.gridTemplateColumns, rows: s.gridTemplateRows };
  });

describe('theme', () => {
  it('follows the system without data-theme and the attribute when set, without a reload', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await rootVar('--color-bg')).toBe('#242424');
    await setRoot({ 'data-theme': 'light' });
    expect(await rootVar('--color-bg')).toBe('#ffffff');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe('light');
    await setRoot({ 'data-theme': null });
    expect(await rootVar('--color-bg')).toBe('#242424');
    await page.emulateMedia({ colorScheme: 'light' });
    expect(await rootVar('--color-bg')).toBe('#ffffff');
    await setRoot({ 'data-theme': 'dark' });
    expect(await rootVar('--color-bg')).toBe('#242424');
    expect(await rootVar('--color-text-muted')).toBe('#666666');
  });

  it('gives the system dark scheme exactly the values of data-theme "dark"', async () => {
    const allVars = () =>
      page.evaluate(() => {
        const names = new Set<string>();
        for (const sheet of document.styleSheets) {
          for (const rule of sheet.cssRules) {
            const text = rule.cssText;
            for (const m of text.matchAll(/(--[\w-]+)\s*:/g)) names.add(m[1]);
          }
        }
        const s = getComputedStyle(document.documentElement);
        return Object.fromEntries([...names].sort().map((n) => [n, s.getPropertyValue(n).trim()]));
      });
    await page.emulateMedia({ colorScheme: 'light' });
    await setRoot({ 'data-theme': 'dark' });
    const chosen = await allVars();
    await setRoot({ 'data-theme': null });
    const light = await allVars();
    await page.emulateMedia({ colorScheme: 'dark' });
    const system = await allVars();
    expect(system).toEqual(chosen);
    expect(light).not.toEqual(chosen);
    expect(Object.keys(chosen).length).toBeGreaterThan(40);
  });
});

describe('window grid', () => {
  it('is narrow up to 768 px and wide from 769 px', async () => {
    await mountLayout({ topbar: false, aside: false });
    await page.setViewportSize({ width: 768, height: 800 });
    expect((await gridOf()).columns).toBe('768px');
    expect(await rootVar('--space-md')).toMatch(/^0?\.75rem$/);
    await page.setViewportSize({ width: 769, height: 800 });
    expect((await gridOf()).columns).toBe('60px 709px');
    expect(await rootVar('--space-md')).toBe('1rem');
  });

  it('on the Linux desktop puts nav, main and the open aside under a 34 px title bar row', async () => {
    await setRoot({ 'data-desktop': 'true', 'data-platform': 'linux' });
    await mountLayout({ topbar: true, aside: true });
    expect(await rootVar('--titlebar-height')).toBe('34px');
    expect(await gridOf()).toEqual({ columns: '60px 740px 400px', rows: '34px 766px' });
    const topbar = await page.locator('#topbar').boundingBox();
    expect(topbar).toEqual({ x: 0, y: 0, width: 1200, height: 34 });
    const aside = await page.locator('#aside').boundingBox();
    expect(aside).toEqual({ x: 800, y: 34, width: 400, height: 766 });

    // Narrow, the open aside covers the window below the title bar.
    await page.setViewportSize({ width: 700, height: 800 });
    const overlay = await page.evaluate(() => {
      const el = document.getElementById('aside')!;
      const s = getComputedStyle(el);
      return { position: s.position, zIndex: s.zIndex, top: el.getBoundingClientRect().top };
    });
    expect(overlay).toEqual({ position: 'fixed', zIndex: '100', top: 34 });
  });

  it('without data-desktop has no title bar row and no title bar height', async () => {
    await mountLayout({ topbar: false, aside: false });
    expect(await rootVar('--titlebar-height')).toBe('');
    expect(await gridOf()).toEqual({ columns: '60px 1140px', rows: '800px' });
    // A platform alone is not the desktop either.
    await setRoot({ 'data-platform': 'linux' });
    expect(await rootVar('--titlebar-height')).toBe('');
  });

  it('keeps the desktop title bar above a modal backdrop', async () => {
    await setRoot({ 'data-desktop': 'true', 'data-platform': 'win32' });
    await mountLayout({ topbar: true, aside: false });
    await page.evaluate(() => {
      const backdrop = document.createElement('div');
      backdrop.className = 'modal-backdrop';
      const dialog = document.createElement('dialog');
      dialog.innerHTML = '<section class="modal-content" style="width:200px;height:100px"></section>';
      document.body.append(backdrop, dialog);
      dialog.show();
    });
    const backdrop = await page.locator('.modal-backdrop').boundingBox();
    expect(backdrop).toEqual({ x: 0, y: 34, width: 1200, height: 766 });
    expect(await page.evaluate(() => document.elementFromPoint(600, 10)?.id)).toBe('topbar');
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('dialog')!).zIndex)).toBe('201');
  });
});

describe('fonts', () => {
  const fontRequests = () => requests.filter((u) => /\.woff2?$/.test(u)).map((u) => u.slice(u.lastIndexOf('/') + 1));

  /** Adds text in a weight and waits until its faces have arrived. */
  async function draw(text: string, weight: number): Promise<void> {
    await page.evaluate(
      async ({ text, weight }) => {
        const p = document.createElement('p');
        p.style.fontWeight = String(weight);
        p.textContent = text;
        document.body.appendChild(p);
        void p.offsetHeight;
        await document.fonts.ready;
      },
      { text, weight },
    );
  }

  it('draws Latin text from the Latin faces alone, woff2 only; 700 comes from the 600 face', async () => {
    await draw('Quorin keeps your chats', 400);
    expect(fontRequests()).toEqual([expect.stringMatching(/^inter-latin-400-normal-[\w-]+\.woff2$/)]);
    await draw('Bold words', 700);
    expect(fontRequests()).toEqual([
      expect.stringMatching(/^inter-latin-400-normal-[\w-]+\.woff2$/),
      expect.stringMatching(/^inter-latin-600-normal-[\w-]+\.woff2$/),
    ]);
    expect(await page.evaluate(() => getComputedStyle(document.body).fontFamily)).toMatch(/^Inter,/);
  });
});

describe('check boxes', () => {
  it('drawn by the page; a disabled one is at half opacity and keeps its border on hover', async () => {
    await page.evaluate(() => {
      document.body.innerHTML = '<input id="on" type="checkbox"><input id="off" type="checkbox" disabled>';
    });
    const look = (id: string) =>
      page.evaluate((i) => {
        const s = getComputedStyle(document.getElementById(i)!);
        return { opacity: s.opacity, border: s.borderTopColor, width: s.width, appearance: s.appearance };
      }, id);
    const muted = await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.style.color = 'var(--color-text-muted)';
      document.body.appendChild(probe);
      return getComputedStyle(probe).color;
    });

    const off = await look('off');
    expect(off).toEqual({ opacity: '0.5', border: muted, width: '18px', appearance: 'none' });
    await page.locator('#off').hover({ force: true });
    expect((await look('off')).border).toBe(muted);

    // The enabled one does take the accent, so the hover really happened above.
    await page.locator('#on').hover();
    expect((await look('on')).border).not.toBe(muted);
  });
});
