// The image viewer in Chromium against the fake shell's picture route,
// driven by the browser's touch and mouse input: the strip and its swipes,
// stepping with wrap-around, fitting without enlarging, sharper previews
// after zooming, pinch, flick to close, double click and save.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, CDPSession, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { FakeBackend } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { greyPng } from '../support/media-files';
import { HARNESS_PATH, serveHarness } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);

function backend(): FakeBackend {
  return new FakeBackend()
    .answer('locale.set', null)
    .answer('core.status', { connected: true, login: 'normal' })
    .answer('identity.list', [{ uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }])
    .answer('host.get', { hid: bytes(9) })
    .answer('sync.stopped', [])
    .answer('transfer.list', {})
    .answer('peers.online', [])
    .answer('peer.self', { hid: bytes(9), sid: bytes(8) })
    .answer('discussion.list', [])
    .answer('readCursor.list', [])
    .answer('invite.list', [])
    .answer('profile.get', { name: 'Me' })
    .answer('identity.get', null);
}

let browser: Browser;
const servers: FakeShellServer[] = [];
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  browser = await launchChromium();
});

// A case's page left open goes on running its players and polls beside
// every later case: each case's context and server end with it.
afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
  for (const s of servers.splice(0)) await s.close();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.close();
});

interface Opened {
  page: Page;
  fake: FakeBackend;
  server: FakeShellServer;
  touch: Touch;
}

async function open(options: { fake?: FakeBackend; viewport?: { width: number; height: number }; scale?: number; touch?: boolean } = {}): Promise<Opened> {
  const fake = options.fake ?? backend();
  const server = await serveHarness(fake);
  servers.push(server);
  const context = await browser.newContext({ hasTouch: options.touch ?? true, viewport: options.viewport ?? { width: 1000, height: 800 }, deviceScaleFactor: options.scale ?? 1 });
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
  await page.locator('#layout').waitFor({ timeout: 20_000 });
  return { page, fake, server, touch: new Touch(await context.newCDPSession(page)) };
}

/**
 * Touches through the browser's input, each event stamped with a time of
 * the test's choosing so that the gesture layer's speeds do not depend on
 * how fast the machine runs.
 */
class Touch {
  #time = Date.now() / 1000;
  constructor(private cdp: CDPSession) {}
  async send(type: 'touchStart' | 'touchMove' | 'touchEnd', points: { x: number; y: number }[], afterMs: number): Promise<void> {
    this.#time += afterMs / 1000;
    await this.cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ ...p, id })), timestamp: this.#time });
  }
  /** One finger from `from` by (dx, dy) in `steps` moves `msPerStep` apart; `hold` keeps it down. */
  async drag(from: { x: number; y: number }, dx: number, dy: number, steps: number, msPerStep: number, hold = false): Promise<void> {
    await this.send('touchStart', [from], 0);
    for (let i = 1; i <= steps; i++) await this.send('touchMove', [{ x: from.x + (dx * i) / steps, y: from.y + (dy * i) / steps }], msPerStep);
    if (!hold) await this.send('touchEnd', [], msPerStep);
  }
}

const openImages = (page: Page, images: { hash: string; name?: string }[], startIndex?: number) =>
  page.evaluate(([i, s]) => (window as any).harness.media.openImages(i, s), [images, startIndex] as const);
const strip = (page: Page) => page.locator('[data-testid="image-viewer-strip"]');
const stripTransform = (page: Page) => strip(page).evaluate((e) => (e as HTMLElement).style.transform);
/** The strip's offset as [x, y]. */
const stripOffset = (page: Page) =>
  stripTransform(page).then((t) => {
    const m = /translate3d\(([-\d.e]+)px, ([-\d.e]+)px/.exec(t);
    return m ? [Number(m[1]), Number(m[2])] : null;
  });
/** Within the few pixels the gesture layer takes to decide a drag's axis. */
const near = (value: number, expected: number) => Math.abs(value - expected) <= 3;
const mainImage = (page: Page) => page.locator('[data-testid="image-viewer-image"]');
/** The main image's zoom as [scale, x, y]. */
const zoomOf = (page: Page) =>
  mainImage(page).evaluate((e) => {
    const m = /translate3d\(([-\d.e]+)px, ([-\d.e]+)px, 0(?:px)?\) scale\(([-\d.e]+)\)/.exec((e as HTMLElement).style.transform);
    return m ? [Number(m[3]), Number(m[1]), Number(m[2])] : null;
  });
const centre = async (page: Page) => {
  const box = (await page.locator('[data-testid="image-viewer"]').boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};
const loaded = (page: Page) => expect.poll(() => mainImage(page).evaluate((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);

describe('ImageViewer', () => {
  it('shows one image without counter or neighbours; a sideways drag moves 30 % of the finger and springs back', async () => {
    const { page, server, touch } = await open();
    const h = hex(0x11);
    server.media.addImage(h, greyPng(800, 600));
    await openImages(page, [{ hash: h, name: 'one.png' }]);
    await loaded(page);
    expect(await page.locator('[data-testid="image-viewer-counter"]').count()).toBe(0);
    expect(await page.locator('[data-testid="image-viewer-prev-slide"], [data-testid="image-viewer-next-slide"]').count()).toBe(0);
    expect(await page.locator('[data-testid="image-viewer-name"]').textContent()).toBe('one.png');
    const c = await centre(page);
    await touch.drag(c, -200, 0, 10, 50, true);
    await expect.poll(() => stripOffset(page).then((o) => !!o && near(o[0] / 0.3, -200) && o[1] === 0)).toBe(true);
    await touch.send('touchEnd', [], 50);
    await expect.poll(() => stripTransform(page)).toBe('translate3d(0px, 0px, 0px)');
    expect(await page.locator('[data-testid="image-viewer"]').count()).toBe(1);
  });

  it('swipes from the last of three to the first', async () => {
    const { page, server, touch } = await open();
    const images = [0x21, 0x22, 0x23].map((f) => ({ hash: hex(f), name: `${f}.png` }));
    for (const i of images) server.media.addImage(i.hash, greyPng(400, 300));
    await openImages(page, images, 2);
    const counter = page.locator('[data-testid="image-viewer-counter"]');
    await expect.poll(() => counter.textContent()).toBe('3 / 3');
    expect(new URL((await page.locator('[data-testid="image-viewer-next-slide"] img').getAttribute('src'))!).pathname).toBe(`/image/${images[0].hash}/720p`);
    // A quick flick to the left, shorter than a quarter of the width.
    const c = await centre(page);
    await touch.drag(c, -100, 0, 5, 10);
    await expect.poll(() => counter.textContent()).toBe('1 / 3');
    await expect.poll(() => stripTransform(page)).toBe('translate3d(0px, 0px, 0px)');
    expect(new URL((await mainImage(page).getAttribute('src'))!).pathname).toBe(`/image/${images[0].hash}/720p`);
  });

  it('focuses "previous" on opening with a mouse, steps with the arrow keys, and saves the image shown', async () => {
    const fake = backend();
    fake.commands.set('files_export', () => true);
    const { page, server } = await open({ fake, touch: false });
    const images = [0x24, 0x25, 0x26].map((f) => ({ hash: hex(f), name: `pic-${f}.png` }));
    for (const i of images) server.media.addImage(i.hash, greyPng(100, 100));
    await openImages(page, images, 0);
    const counter = page.locator('[data-testid="image-viewer-counter"]');
    await expect.poll(() => counter.textContent()).toBe('1 / 3');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('image-viewer-prev');
    // Focused or not, the half draws no frame over the picture.
    expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).toBe('none');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => counter.textContent()).toBe('3 / 3');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => counter.textContent()).toBe('2 / 3');
    await page.locator('[data-testid="image-viewer-save"]').focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => fake.invocations.filter((i) => i.cmd === 'files_export').map((i) => i.args)).toEqual([{ hash: images[1].hash, name: 'pic-37.png' }]);
  });

  it('draws an image smaller than 720 px at its natural size', async () => {
    const { page, server } = await open();
    const h = hex(0x31);
    server.media.addImage(h, greyPng(300, 200));
    await openImages(page, [{ hash: h }]);
    await loaded(page);
    await expect.poll(() => mainImage(page).evaluate((e) => [(e as HTMLElement).offsetWidth, (e as HTMLElement).offsetHeight])).toEqual([300, 200]);
  });

  it('asks for sharper previews as a large image is zoomed at pixel ratio 2, switching after the decode and never back', async () => {
    const { page, server } = await open({ viewport: { width: 500, height: 400 }, scale: 2 });
    const h = hex(0x41);
    server.media.addImage(h, greyPng(2000, 1500));
    // The 4k preview is held back until the test lets it through.
    let release: () => void = () => {};
    let asked = false;
    const held = new Promise<void>((r) => (release = r));
    await page.route(`**/image/${h}/4k`, async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
    await openImages(page, [{ hash: h }]);
    const src = async () => new URL((await mainImage(page).getAttribute('src'))!).pathname;
    // Drawn at about 427 × 320: 853 device pixels need "1080p".
    await expect.poll(src).toBe(`/image/${h}/1080p`);
    const c = await centre(page);
    await page.mouse.dblclick(c.x, c.y);
    await expect.poll(() => zoomOf(page)).toEqual([2.5, 0, 0]);
    await expect.poll(() => asked).toBe(true);
    expect(await src()).toBe(`/image/${h}/1080p`);
    release();
    await expect.poll(src).toBe(`/image/${h}/4k`);
    await page.mouse.dblclick(c.x, c.y);
    await expect.poll(() => zoomOf(page)).toEqual([1, 0, 0]);
    expect(await src()).toBe(`/image/${h}/4k`);
    expect(server.media.requests.filter((r) => r.endsWith('/2k'))).toEqual([]);
  });

  it('returns to rest from a pinch released at 1.005', async () => {
    const { page, server, touch } = await open();
    const h = hex(0x51);
    server.media.addImage(h, greyPng(800, 600));
    await openImages(page, [{ hash: h }]);
    await loaded(page);
    const c = await centre(page);
    await touch.send('touchStart', [{ x: c.x - 100, y: c.y }, { x: c.x + 100, y: c.y }], 0);
    await touch.send('touchMove', [{ x: c.x - 100.5, y: c.y }, { x: c.x + 100.5, y: c.y }], 20);
    await expect.poll(async () => (await zoomOf(page))?.[0]).toBeCloseTo(1.005, 3);
    await touch.send('touchEnd', [], 20);
    await expect.poll(() => zoomOf(page)).toEqual([1, 0, 0]);
  });

  it('closes on a fast downward flick shorter than 120 px; a slow 100 px drag springs back', async () => {
    const { page, server, touch } = await open();
    const h = hex(0x61);
    server.media.addImage(h, greyPng(800, 600));
    await openImages(page, [{ hash: h }]);
    await loaded(page);
    const c = await centre(page);
    // 100 px over a second: 0.1 px/ms.
    await touch.drag(c, 0, 100, 10, 100, true);
    await expect.poll(() => stripOffset(page).then((o) => !!o && o[0] === 0 && near(o[1], 100))).toBe(true);
    const [, y] = (await stripOffset(page))!;
    expect(Number(await strip(page).evaluate((e) => (e as HTMLElement).style.opacity))).toBeCloseTo(1 - y / 400, 5);
    await touch.send('touchEnd', [], 10);
    await expect.poll(() => stripTransform(page)).toBe('translate3d(0px, 0px, 0px)');
    expect(await page.locator('[data-testid="image-viewer"]').count()).toBe(1);
    // 60 px in 30 ms.
    await touch.drag(c, 0, 60, 3, 10);
    await page.locator('[data-testid="image-viewer"]').waitFor({ state: 'detached' });
  });

  it('ignores an unzoomed mouse drag; a double click zooms to 2.5 about the pointer and a second resets', async () => {
    const { page, server } = await open();
    const h = hex(0x71);
    server.media.addImage(h, greyPng(800, 600));
    await openImages(page, [{ hash: h }]);
    await loaded(page);
    const c = await centre(page);
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x - 200, c.y + 150, { steps: 5 });
    expect(await stripTransform(page)).toBe('translate3d(0px, 0px, 0px)');
    await page.mouse.up();
    expect(await page.locator('[data-testid="image-viewer"]').count()).toBe(1);
    await page.mouse.dblclick(c.x + 40, c.y - 20);
    await expect.poll(() => zoomOf(page)).toEqual([2.5, -60, 30]);
    await page.mouse.dblclick(c.x, c.y);
    await expect.poll(() => zoomOf(page)).toEqual([1, 0, 0]);
  });
});
