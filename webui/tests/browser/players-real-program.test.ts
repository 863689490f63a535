// Playback positions and the audio player against the real program: a
// saved position is listed to continue, and a stored audio file plays from
// the media stream by ranges, seeks, and stores where it stopped when its
// screen goes away. Runs where the build has the program.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { silentWav } from '../support/media-files';
import { startRealProgram, type RealProgram } from '../support/real-program';

const entry = join(dirname(fileURLToPath(import.meta.url)), 'fixtures/players-probe.tsx');

describe('players against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const ranges: string[] = [];

  beforeAll(async () => {
    const script = bundleScript(entry);
    program = await startRealProgram();
    browser = await launchChromium();
    page = await (await browser.newContext()).newPage();
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/video/')) ranges.push(r.headers().range ?? '');
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: 10_000 });
    await page.addScriptTag({ content: await script });
    expect(await page.evaluate(() => (window as any).players.connect())).toBe(true);
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  it('lists a saved position as one row in progress', async () => {
    const h = createHash('sha256').update('a position only').digest('hex');
    const [err] = await page.evaluate((h) => (window as any).players.setPosition(h, 42, 100), h);
    expect(err).toBeNull();
    await page.evaluate(() => (window as any).players.showContinue());
    const rows = page.locator('[data-testid="continue-watching-in-progress"] [data-testid="continue-watching-item"]');
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(1);
    expect(await rows.locator('[data-testid="continue-watching-name"]').textContent()).toBe(`${h.slice(0, 8)}...`);
    expect(await rows.locator('[data-testid="continue-watching-time"]').textContent()).toBe('0:42 / 1:40');
  });

  it('plays a stored audio file by ranges, seeks, and stores where it stopped', async () => {
    const wav = Buffer.from(silentWav(60));
    const hash = createHash('sha256').update(wav).digest('hex');
    const record = await page.evaluate(([b]) => (window as any).players.ingest(b, 'tone.wav', 'audio/wav'), [wav.toString('base64')] as const);
    expect(record.hash).toBe(hash);
    await page.evaluate((h) => (window as any).players.showAudio(h, 'tone.wav'), hash);
    const audio = page.locator('#players-root audio');
    await expect.poll(() => audio.evaluate((e) => (e as HTMLAudioElement).duration), { timeout: 20_000 }).toBe(60);
    const play = page.locator(`[data-testid="audio-play-${hash}"]`);
    await play.click();
    await expect.poll(() => audio.evaluate((e) => (e as HTMLAudioElement).currentTime), { timeout: 20_000 }).toBeGreaterThan(0);
    await play.click();
    await expect.poll(() => audio.evaluate((e) => (e as HTMLAudioElement).paused)).toBe(true);
    const bar = page.locator('[data-testid="audio-seek"]');
    const box = (await bar.boundingBox())!;
    await bar.click({ position: { x: box.width * 0.75, y: box.height / 2 } });
    await expect.poll(() => audio.evaluate((e) => !(e as HTMLAudioElement).seeking && (e as HTMLAudioElement).currentTime), { timeout: 20_000 }).toBeGreaterThan(40);
    const at = await audio.evaluate((e) => (e as HTMLAudioElement).currentTime);
    expect(ranges.length).toBeGreaterThan(0);
    expect(ranges.every((r) => /^bytes=\d+-\d*$/.test(r))).toBe(true);
    await page.evaluate(() => (window as any).players.clear());
    await expect
      .poll(async () => (await page.evaluate((h) => (window as any).players.getPosition(h), hash))[1], { timeout: 20_000 })
      .toBeCloseTo(at, 3);
  });
});
