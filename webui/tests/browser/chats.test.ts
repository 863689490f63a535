// The Chats view's swipe row in Chromium against the fake shell: where a
// slow release leaves it, a flick either way, how far it may be pulled, and
// which clicks reach the row. The drags carry their own event times, so
// their speed does not depend on the machine's load.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';

const fake = signedInBackend([{ uid: new Uint8Array(32).fill(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }]);

let page: Page;

useHarness(fake, { viewport: { width: 1000, height: 700 } }, (opened) => {
  ({ page } = opened);
});

type Step = [number, number];
/** `count` moves of `dx` px, `dt` ms apart. */
const steps = (count: number, dx: number, dt: number): Step[] => Array.from({ length: count }, () => [dx, dt] as Step);

const STRIP = 3 * 72;
const show = () => page.evaluate(() => (window as any).harness.chats.showSwipeRow(3));
const drag = (moves: Step[], release = true) => page.evaluate(([m, r]) => (window as any).harness.chats.drag(m, r), [moves, release] as const);
const offset = () => page.evaluate(() => (window as any).harness.chats.offset() as number);
const log = () => page.evaluate(() => [...(window as any).harness.chats.log] as string[]);
const row = () => page.locator('#harness-root .swipe-row');

describe('swipe row', () => {
  // Slow moves: 4 px every 50 ms (0.08 px/ms); a flick: 15 px every 10 ms (1.5 px/ms).
  const cases: [string, () => Step[], boolean][] = [
    ['a slow release at 40 % of the strip closes', () => steps(Math.round((0.4 * STRIP) / 4), -4, 50), false],
    ['a slow release at 60 % of the strip opens', () => steps(Math.round((0.6 * STRIP) / 4) + 1, -4, 50), true],
    ['a fast flick to the left opens however short', () => steps(2, -15, 10), true],
    ['a slow drag that comes back right closes', () => [...steps(30, -4, 50), ...steps(20, 4, 50)], false],
  ];
  it.each(cases)('%s', async (_, moves, opens) => {
    await show();
    await drag(moves());
    await expect.poll(() => row().getAttribute('data-open')).toBe(String(opens));
    expect(await offset()).toBe(opens ? -STRIP : 0);
    // The click that ends a drag reaches nothing.
    expect(await log()).toEqual([]);
  });

  it('follows the pointer within its bounds and closes on a fast flick to the right', async () => {
    await show();
    await drag(steps(100, -4, 50), false);
    await expect.poll(offset).toBe(-(STRIP + 24));
    await page.evaluate(() => document.querySelector('#harness-root [data-testid="swipe-row-content"]')!.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1, pointerType: 'mouse' })));
    await expect.poll(offset).toBe(-STRIP);
    await drag(steps(2, 15, 10));
    await expect.poll(() => row().getAttribute('data-open')).toBe('false');
  });

  it('lets a tap through while closed; while open a tap only closes it, and an action runs once and closes it', async () => {
    await show();
    const actions = page.locator('#harness-root .swipe-row-actions');
    expect(await actions.getAttribute('aria-hidden')).toBe('true');
    expect(await page.locator('[data-testid="swipe-action-0"]').getAttribute('tabindex')).toBe('-1');
    await page.locator('[data-testid="swipe-row-body"]').click();
    expect(await log()).toEqual(['content', 'entry']);

    await drag(steps(2, -15, 10));
    await expect.poll(() => row().getAttribute('data-open')).toBe('true');
    expect(await actions.getAttribute('aria-hidden')).toBe('false');
    expect(await page.locator('[data-testid="swipe-action-0"]').getAttribute('tabindex')).toBe('0');
    await page.locator('[data-testid="swipe-row-body"]').click({ position: { x: STRIP + 20, y: 10 } });
    await expect.poll(() => row().getAttribute('data-open')).toBe('false');
    expect(await log()).toEqual(['content', 'entry']);

    await drag(steps(2, -15, 10));
    await expect.poll(() => row().getAttribute('data-open')).toBe('true');
    await page.locator('[data-testid="swipe-action-2"]').click();
    await expect.poll(() => row().getAttribute('data-open')).toBe('false');
    expect(await log()).toEqual(['content', 'entry', 'action-2']);
  });
});
