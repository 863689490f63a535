// The presentation viewer in Chromium with the browser's clock (timers and
// animation frames) under the test's control: step keys and wrap-around,
// flies against transitions, the free camera, swipes, the two modes' keys
// and gestures, edit mode, re-centring after a resize, and what it leaves
// behind when it goes.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type FakeBackend } from '../support/fake-backend';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);

function backend(): FakeBackend {
  return startingBackend([{ uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }], { name: 'Me' });
}

const browser = useHarnessBrowser();

/** A fresh page at 1400 x 900 (window scale 1) with its clock paused. */
async function open(): Promise<Page> {
  const { page } = await browser.open(backend(), { context: { viewport: { width: 1400, height: 900 }, hasTouch: true }, clock: true });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return page;
}

type Place = { x: number; y: number; rotateZ?: number };
const slides = (places: Place[]) => places.map(({ x, y, rotateZ }, i) => ({ id: `s${i}`, position: { x, y, rotateZ }, element: { type: 'blank' } }));

/**
 * Shows a new viewer and waits until it, not the one before, is on the page:
 * React renders on its own schedule, and the viewer before may also be at s0.
 */
async function show(page: Page, places: Place[], mode: 'fullscreen' | 'embedded' = 'fullscreen') {
  await page.evaluate(() => document.querySelector('[data-testid="presentation-viewer"]')?.setAttribute('data-replaced', ''));
  await page.evaluate(([s, m]) => (window as any).harness.presentation.show({ title: 'T', slides: s }, m), [slides(places), mode] as const);
  await page.locator('[data-testid="presentation-viewer"]:not([data-replaced])').waitFor();
  await expect.poll(() => active(page)).toBe('s0');
}

const active = (page: Page) => page.evaluate(() => document.querySelector('.step.active')?.id ?? null);
const log = (page: Page) => page.evaluate(() => [...(window as any).harness.presentation.log] as string[]);
const layerScale = (page: Page) =>
  page.evaluate(() => Number(/scale\(([^)]+)\)/.exec(document.querySelector<HTMLElement>('[data-testid="presentation-layer"]')!.style.transform)![1]));
const canvasStyle = (page: Page) =>
  page.evaluate(() => {
    const s = document.querySelector<HTMLElement>('[data-testid="presentation-canvas"]')!.style;
    return { transform: s.transform, transition: s.transition };
  });
/** Resizes the page and waits until it has had the resize event, which the browser sends on its own schedule. */
async function resize(page: Page, width: number, height: number) {
  const seen = await page.evaluate(() => (window as any).resizesSeen as number);
  await page.setViewportSize({ width, height });
  await expect.poll(() => page.evaluate(() => (window as any).resizesSeen as number)).toBeGreaterThan(seen);
}
const progress = (page: Page) => page.evaluate(() => document.querySelector<HTMLElement>('[data-testid="presentation-progress"]')!.style.width);

/** A one-finger gesture from (x, y) moved by (dx, dy) in two steps. */
async function swipe(page: Page, x: number, y: number, dx: number, dy: number) {
  await page.evaluate(
    ([x, y, dx, dy]) => {
      const target = document.querySelector('[data-testid="presentation-canvas"]')!;
      const at = (cx: number, cy: number) => new Touch({ identifier: 1, target, clientX: cx, clientY: cy });
      const fire = (type: string, touches: Touch[], changed: Touch[]) =>
        target.dispatchEvent(new TouchEvent(type, { touches, changedTouches: changed, targetTouches: touches, bubbles: true, cancelable: true }));
      fire('touchstart', [at(x, y)], [at(x, y)]);
      if (dx || dy) {
        fire('touchmove', [at(x + dx / 2, y + dy / 2)], [at(x + dx / 2, y + dy / 2)]);
        fire('touchmove', [at(x + dx, y + dy)], [at(x + dx, y + dy)]);
      }
      fire('touchend', [], [at(x + dx, y + dy)]);
    },
    [x, y, dx, dy],
  );
}

describe('PresentationViewer', () => {
  let page: Page;
  beforeAll(async () => {
    page = await open();
    await page.evaluate(() => {
      (window as any).resizesSeen = 0;
      window.addEventListener('resize', () => (window as any).resizesSeen++);
      (window as any).harness.presentation.watchWindowListeners();
    });
  });

  it('digit keys pick a step by tenths; next on the last returns to the first', async () => {
    await show(page, Array.from({ length: 11 }, (_, i) => ({ x: i * 500, y: 0 })));
    for (const [key, id] of [
      ['5', 's5'],
      ['9', 's9'],
      ['0', 's0'],
    ]) {
      await page.keyboard.press(key);
      expect(await active(page)).toBe(id);
    }
    await page.keyboard.press('ArrowLeft');
    expect([await active(page), await progress(page)]).toEqual(['s10', '100%']);
    await page.keyboard.press('ArrowRight');
    expect([await active(page), await progress(page)]).toEqual(['s0', '0%']);
    expect(await page.evaluate(() => [...document.querySelectorAll('.step.past')].map((s) => s.id))).toEqual(['s5', 's9', 's10']);
  });

  it('far steps fly with a zoom-out, near ones move by transition', async () => {
    await show(page, [
      { x: 0, y: 0 },
      { x: 3000, y: 0 },
      { x: 4000, y: 0 },
      { x: 4000, y: 0, rotateZ: 90 },
    ]);
    const start = await layerScale(page);
    // 3,000 units: a fly of 1,500 ms.
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(750);
    const middle = await layerScale(page);
    expect((await canvasStyle(page)).transition).toBe('none');
    await page.clock.runFor(800);
    const end = await layerScale(page);
    expect(middle).toBeLessThan(Math.min(start, end));
    expect((await canvasStyle(page)).transform).toBe('rotateZ(0deg) translate3d(-3000px, 0px, 0px)');

    // 1,000 units: 500 ms computed, raised to 800.
    await page.keyboard.press('ArrowRight');
    expect((await canvasStyle(page)).transition).toBe('transform 800ms ease-in-out');

    // 90 degrees at the same place count 2,700 units: a fly.
    await page.clock.runFor(1000);
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(675);
    expect(await layerScale(page)).toBeLessThan(end);
    await page.clock.runFor(700);
    expect((await canvasStyle(page)).transform).toBe('rotateZ(-90deg) translate3d(-4000px, 0px, 0px)');
  });

  it('an arrow after a wheel zoom leaves the free camera from the last step camera', async () => {
    await show(page, [
      { x: 0, y: 0 },
      { x: 2000, y: 0 },
    ]);
    await page.mouse.move(1000, 300);
    await page.mouse.wheel(0, -200);
    await expect.poll(() => layerScale(page)).toBeGreaterThan(1);
    expect((await canvasStyle(page)).transform).not.toBe('rotateZ(0deg) translate3d(0px, 0px, 0px)');
    await page.keyboard.press('ArrowRight');
    // 2,000 units from the step camera: 1,000 ms, whatever the zoom moved;
    // zooming out from the free camera, the canvas waits half of it.
    expect(await canvasStyle(page)).toEqual({ transform: 'rotateZ(0deg) translate3d(-2000px, 0px, 0px)', transition: 'transform 1000ms ease-in-out 500ms' });
    expect(await layerScale(page)).toBe(1);
  });

  it('a short swipe does nothing, a long leftward one goes next', async () => {
    await show(page, [
      { x: 0, y: 0 },
      { x: 500, y: 0 },
    ]);
    await swipe(page, 700, 450, -30, 0);
    expect(await active(page)).toBe('s0');
    await swipe(page, 700, 450, -50, 0);
    expect(await active(page)).toBe('s1');
    await swipe(page, 700, 450, 50, 5);
    expect(await active(page)).toBe('s0');
  });

  it('embedded: Escape does nothing; f, a double click and a tap ask for full screen', async () => {
    await show(page, [{ x: 0, y: 0 }], 'embedded');
    expect(await page.locator('[data-testid="presentation-close"]').count()).toBe(0);
    await page.keyboard.press('Escape');
    expect(await log(page)).toEqual([]);
    await page.keyboard.press('f');
    await page.locator('[data-testid="presentation-viewer"]').dblclick();
    await swipe(page, 300, 200, 0, 0);
    expect(await log(page)).toEqual(['fullscreen', 'fullscreen', 'fullscreen']);
  });

  it('full screen: the close button and Escape close; edit mode outlines and keeps the free camera', async () => {
    await show(page, [{ x: 0, y: 0 }, { x: 500, y: 0 }]);
    await page.locator('[data-testid="presentation-close"]').click();
    await page.keyboard.press('Escape');
    expect(await log(page)).toEqual(['close', 'close']);

    await page.keyboard.press('e');
    const viewer = page.locator('[data-testid="presentation-viewer"]');
    await expect.poll(() => viewer.getAttribute('class')).toContain('edit-mode');
    const label = await page.evaluate(() => {
      const step = document.getElementById('s0')!;
      return [getComputedStyle(step, '::before').content, getComputedStyle(step).outlineStyle];
    });
    expect(label).toEqual(['"#s0"', 'dashed']);
    // In edit mode the navigation keys do nothing.
    await page.keyboard.press('ArrowRight');
    expect(await active(page)).toBe('s0');
    await page.keyboard.press('Escape');
    expect(await viewer.getAttribute('class')).not.toContain('edit-mode');
    expect(await log(page)).toEqual(['close', 'close']);
    // Still the free camera: a resize does not re-centre.
    const before = await canvasStyle(page);
    await resize(page, 1000, 700);
    await page.clock.runFor(300);
    expect(await canvasStyle(page)).toEqual(before);
    await resize(page, 1400, 900);
  });

  it('a resize re-centres 200 ms after the last resize event', async () => {
    await show(page, [{ x: 0, y: 0 }]);
    const before = await layerScale(page);
    await resize(page, 700, 900);
    await page.clock.runFor(150);
    await resize(page, 700, 450);
    await page.clock.runFor(150);
    expect(await layerScale(page)).toBe(before);
    await page.clock.runFor(50);
    expect(await layerScale(page)).toBe(0.5);
    expect((await canvasStyle(page)).transition).toMatch(/^transform 400ms/);
    await resize(page, 1400, 900);
  });

  it('colours code cards of the bundled languages only, and numbers unnamed steps', async () => {
    const card = (language: string) => ({ position: { x: 0, y: 0 }, element: { type: 'code', heading: 'C', code: { language, source: 'const a = 1;' } } });
    await page.evaluate((s) => (window as any).harness.presentation.show({ slides: s }), [card('js'), card('cobol')]);
    await expect.poll(() => page.evaluate(() => document.querySelectorAll('.step').length)).toBe(2);
    const seen = await page.evaluate(() =>
      [...document.querySelectorAll('.step')].map((s) => [s.id, s.querySelectorAll('code .token').length > 0, getComputedStyle(s.querySelector('pre code')!).color]),
    );
    expect(seen).toEqual([
      ['step-1', true, 'rgb(204, 204, 204)'],
      ['step-2', false, expect.any(String)],
    ]);
  });

  it('leaving removes the style sheet and every window listener', async () => {
    const sheets = () => page.evaluate(() => [...document.querySelectorAll('style')].filter((s) => s.textContent!.includes('.bar-fill')).length);
    const counts = () => page.evaluate(() => ({ ...((window as any).harness.presentation.listeners as Record<string, number>) }));
    await page.evaluate(() => (window as any).harness.presentation.hide());
    await page.locator('[data-testid="presentation-viewer"]').waitFor({ state: 'detached' });
    const before = await counts();
    await show(page, [{ x: 0, y: 0 }]);
    expect(await sheets()).toBe(1);
    const shown = await counts();
    expect(['resize', 'mousemove', 'mouseup'].map((type) => (shown[type] ?? 0) - (before[type] ?? 0))).toEqual([1, 1, 1]);
    await page.evaluate(() => (window as any).harness.presentation.hide());
    await page.locator('[data-testid="presentation-viewer"]').waitFor({ state: 'detached' });
    expect(await sheets()).toBe(0);
    expect(await counts()).toEqual(before);
  });
});
