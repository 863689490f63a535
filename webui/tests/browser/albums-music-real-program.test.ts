// The Albums and Music views against the real program with an identity: an
// album is created and a picture dropped on the window joins its grid and
// loads from the media route; a playlist gets two audio files through the
// file input, plays the first from the media stream, seeks, goes on to the
// second at its end, and keeps a new order once it is stored. Runs where the
// build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { greyPng, silentWav } from '../support/media-files';
import { startRealProgram, type RealProgram } from '../support/real-program';

const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));
const sha = (data: Uint8Array) => createHash('sha256').update(data).digest('hex');

describe('the Albums and Music views against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  let dir: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quorin-tracks-'));
    program = await startRealProgram({ identity: 'Collections Tester' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript(() => localStorage.setItem('quorin.feature.music', '1'));
    page = await context.newPage();
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
    await page.locator('[data-testid="nav-gettingStarted"]').waitFor({ timeout: 30_000 });
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const wait = { timeout: 30_000 * scale };

  it('an album gets a dropped picture, shown from the media route', async () => {
    await testid('nav-albums').click();
    await testid('album-name-input').fill('Trip');
    await testid('album-create-button').click();
    const row = page.locator('[data-testid^="album-item-"]', { hasText: 'Trip' });
    await row.waitFor(wait);
    await row.click();
    await testid('photos-empty').waitFor();

    const png = greyPng(64, 48);
    await page.evaluate((b64) => {
      const data = new DataTransfer();
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      data.items.add(new File([raw], 'grey.png', { type: 'image/png' }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, Buffer.from(png).toString('base64'));
    const image = testid('photo-cell-0').locator('img[data-testid="media-image"]');
    await image.waitFor({ state: 'attached', ...wait });
    expect(new URL((await image.getAttribute('src'))!).pathname).toBe(`/image/${sha(png)}/720p`);
    await expect.poll(() => image.evaluate((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth), wait).toBeGreaterThan(0);
    expect(await row.textContent()).toContain('1 photo');
  });

  it('a playlist gets two files, plays them in order from the media stream, and keeps a stored new order', async () => {
    const first = silentWav(30);
    const second = silentWav(1);
    writeFileSync(join(dir, 'first.wav'), first);
    writeFileSync(join(dir, 'second.wav'), second);

    await testid('nav-music').click();
    await testid('playlist-name-input').fill('Road');
    await testid('playlist-create-button').click();
    const row = page.locator('[data-testid^="playlist-item-"]', { hasText: 'Road' });
    await row.waitFor(wait);
    await row.click();
    await testid('tracks-empty').waitFor();
    await testid('track-file-input').setInputFiles([join(dir, 'first.wav'), join(dir, 'second.wav')]);
    const titles = () => page.locator('[data-testid^="track-item-"] .track-title').allTextContents();
    await expect.poll(titles, wait).toEqual(['first', 'second']);

    // Every start of playback, by the address played.
    await page.evaluate(() => {
      const started: string[] = ((window as any).started = []);
      document.addEventListener('playing', (e) => started.push(new URL((e.target as HTMLAudioElement).src).pathname), true);
    });
    const started = () => page.evaluate(() => (window as any).started as string[]);
    const audio = testid('player-audio');
    await testid('track-select-0').click();
    await expect.poll(started, wait).toEqual([`/video/${sha(first)}`]);
    await expect.poll(() => testid('player-duration').textContent(), wait).toBe('0:30');
    const paused = () => audio.evaluate((e) => (e as HTMLAudioElement).paused);
    await testid('player-play').click();
    await expect.poll(paused, wait).toBe(true);
    const bar = testid('player-seek');
    const box = (await bar.boundingBox())!;
    await bar.click({ position: { x: box.width * 0.95, y: box.height / 2 } });
    await expect.poll(() => audio.evaluate((e) => !(e as HTMLAudioElement).seeking && (e as HTMLAudioElement).currentTime), wait).toBeGreaterThan(28);
    expect(await audio.evaluate((e) => (e as HTMLAudioElement).currentTime)).toBeLessThan(29);
    await testid('player-play').click();
    // Started, resumed after the seek, then the second track.
    await expect.poll(started, wait).toEqual([`/video/${sha(first)}`, `/video/${sha(first)}`, `/video/${sha(second)}`]);
    await testid('player-bar').waitFor({ state: 'detached', ...wait });

    await page.evaluate(() => {
      const data = new DataTransfer();
      const fire = (el: Element, type: string) => el.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      const handle = document.querySelector('[data-testid="track-handle-1"]')!;
      const target = document.querySelector('[data-testid="track-item-0"]')!;
      fire(handle, 'dragstart');
      fire(target, 'dragover');
      fire(target, 'drop');
      fire(handle, 'dragend');
    });
    await expect.poll(titles, wait).toEqual(['second', 'first']);
    // The screen anew reads the stored order.
    await testid('nav-albums').click();
    await testid('albums-sidebar').waitFor();
    await testid('nav-music').click();
    await row.click();
    await expect.poll(titles, wait).toEqual(['second', 'first']);
  });
});
