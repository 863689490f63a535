// The audio and video players and the continue-watching panel in Chromium
// against the fake shell, whose media route answers ranges: whether a file
// is here, its download, resuming and saving playback positions, and the
// panel's lists.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type FakeBackend, type Frame } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { silentWav } from '../support/media-files';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);

// The downloads each fake's events told of. `transfer.list` answers them,
// as the backend's own list does: the page asks for the list right after
// queueing a file, and an answer that came after an event and left the
// download out would take the event back.
const downloads = new WeakMap<FakeBackend, Record<string, Record<string, unknown>>>();

/** Sends a download event and keeps its record for the list. */
function download(fake: FakeBackend, name: string, record: { hash: string; [key: string]: unknown }): void {
  const active = downloads.get(fake)!;
  active[record.hash] = { ...active[record.hash], ...record };
  fake.emit(name, record);
}

function backend(): FakeBackend {
  const active: Record<string, Record<string, unknown>> = {};
  const fake = startingBackend([{ uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }], { name: 'Me' })
    .method('transfer.list', (call) => call.ack({ ...active }))
    .answer('transfer.add', true)
    .answer('video.progress.get', 0)
    .answer('video.progress.set', null)
    .answer('video.progress.list', []);
  downloads.set(fake, active);
  return fake;
}

/** `file` answering held for the given hashes, not held for others. */
function held(fake: FakeBackend, hashes: Set<string>): FakeBackend {
  return fake.method('file', (call) => {
    const h = Buffer.from((call.args as [Uint8Array])[0]).toString('hex');
    call.ack({ hash: (call.args as unknown[])[0], name: 'f', type: 'audio/wav', size: 1, content: hashes.has(h) });
  });
}

// A case's page left open goes on running its players and polls beside
// every later case: each case's context and server end with it.
const browser = useHarnessBrowser({ closeEachCase: true });

async function open(fake: FakeBackend, clock = false): Promise<{ page: Page; fake: FakeBackend; server: FakeShellServer }> {
  const { page, server } = await browser.open(fake, { clock });
  return { page, fake, server };
}

const ops = (fake: FakeBackend, op: string): Frame[] => fake.frames.filter((f) => f.op === op);
const media = (page: Page, call: string, ...args: unknown[]) => page.evaluate(([c, a]) => (window as any).harness.media[c as string](...(a as unknown[])), [call, args] as const);

describe('LoadingAudio', () => {
  const a = hex(0xa1);
  const audio = (page: Page) => page.locator('[data-testid="audio-element"]');
  const metadata = (page: Page) => expect.poll(() => audio(page).evaluate((e) => (e as HTMLAudioElement).duration)).toBe(100);

  it('saves nothing when it leaves before the metadata, and the position it was sought to after', async () => {
    const fake = held(backend(), new Set([a, hex(0xa2)]));
    const { page, server } = await open(fake);
    // Held, but the stream is not served: no metadata ever loads.
    await media(page, 'showAudio', [{ hash: a, name: 'song.wav' }]);
    await audio(page).waitFor({ state: 'attached' });
    await media(page, 'showAudio', [{ hash: hex(0xa2), name: 'other.wav' }]);
    await expect.poll(() => ops(fake, 'video.progress.get').map((f) => (f.args as string[])[0])).toEqual([a, hex(0xa2)]);
    expect(ops(fake, 'video.progress.set')).toEqual([]);

    server.media.addVideo(a, silentWav(100), 'audio/wav');
    await media(page, 'showAudio', [{ hash: a, name: 'song.wav' }]);
    await metadata(page);
    const bar = page.locator('[data-testid="audio-seek"]');
    const box = (await bar.boundingBox())!;
    await bar.click({ position: { x: box.width * 0.42, y: box.height / 2 } });
    await expect.poll(() => audio(page).evaluate((e) => (e as HTMLAudioElement).currentTime)).toBeGreaterThan(41);
    const at = await audio(page).evaluate((e) => (e as HTMLAudioElement).currentTime);
    expect(at).toBeLessThan(43);
    // A re-render in its list keeps the player and its position, and saves nothing.
    await page.locator('[data-testid="rerender"]').click();
    expect(await audio(page).evaluate((e) => (e as HTMLAudioElement).currentTime)).toBe(at);
    expect(ops(fake, 'video.progress.set')).toEqual([]);
    await media(page, 'clear');
    await expect.poll(() => ops(fake, 'video.progress.set').map((f) => f.args)).toEqual([[a, at, { duration: 100 }]]);
  });

  it('resumes at the saved position and, never played, saves that position again; a failed read starts at 0', async () => {
    const b = hex(0xb1);
    const fake = held(backend(), new Set([a, b]));
    fake.method('video.progress.get', (call) => ((call.args as string[])[0] === a ? call.ack(30) : call.err(500, 'database is locked')));
    const { page, server } = await open(fake);
    server.media.addVideo(a, silentWav(100), 'audio/wav');
    server.media.addVideo(b, silentWav(100), 'audio/wav');
    await media(page, 'showAudio', [{ hash: a, name: 'a.wav' }]);
    await metadata(page);
    await expect.poll(() => audio(page).evaluate((e) => (e as HTMLAudioElement).currentTime)).toBe(30);
    await media(page, 'showAudio', [{ hash: b, name: 'b.wav' }]);
    await expect.poll(() => ops(fake, 'video.progress.set').map((f) => f.args)).toEqual([[a, 30, { duration: 100 }]]);
    await metadata(page);
    expect(await audio(page).evaluate((e) => (e as HTMLAudioElement).currentTime)).toBe(0);
    await media(page, 'clear');
    await expect.poll(() => ops(fake, 'video.progress.set').map((f) => f.args)).toEqual([
      [a, 30, { duration: 100 }],
      [b, 0, { duration: 100 }],
    ]);
  });

  it('offers the download of a file that is not here, with the state of its download', async () => {
    const fake = held(backend(), new Set());
    const { page } = await open(fake);
    await media(page, 'showAudio', [{ hash: a, name: 'far.wav' }]);
    const status = page.locator('[data-testid="audio-status"]');
    await expect.poll(() => status.textContent()).toBe('Click to download');
    await page.locator(`[data-testid="audio-play-${a}"]`).click();
    await expect.poll(() => ops(fake, 'transfer.add').map((f) => f.args)).toEqual([[[a], 1]]);
    download(fake, 'download.progress', { hash: a, status: 'active', progress: 0.25 });
    await expect.poll(() => page.locator(`[data-testid="audio-player-${a}"]`).textContent()).toContain('Downloading 25%');
    download(fake, 'download.nopeer', { hash: a, status: 'nopeer' });
    await expect.poll(() => status.textContent()).toBe('Looking for peers...');
    download(fake, 'download.failed', { hash: a, status: 'failed' });
    await expect.poll(() => status.textContent()).toBe('Download failed - click to retry');
  });

  it('shows only "Failed to check file status" when the check itself throws', async () => {
    const { page } = await open(held(backend(), new Set([a])));
    await page.evaluate(() => (window as any).harness.main.getState().rpc.destroy());
    await media(page, 'showAudio', [{ hash: a, name: 'x.wav' }]);
    await expect.poll(() => page.locator(`[data-testid="audio-player-${a}"]`).textContent()).toBe('Failed to check file status');
    expect(await page.locator(`[data-testid="audio-play-${a}"]`).count()).toBe(0);
  });
});

describe('LoadingVideo', () => {
  const v = hex(0xc1);

  it('plays a held video on a click, or inline at 0.1 s', async () => {
    const { page, server } = await open(held(backend(), new Set([v])));
    await media(page, 'showVideo', { hash: v, name: 'clip.mp4', type: 'video/mp4' });
    await expect.poll(() => page.locator('[data-testid="video-prompts"]').textContent()).toBe('');
    await page.locator('[data-testid="video-thumbnail-play"]').click();
    await expect.poll(() => page.evaluate(() => (window as any).harness.media.plays())).toBe(1);
    await media(page, 'showVideo', { hash: v, name: 'clip.mp4', inline: true });
    const inline = page.locator('[data-testid="video-inline"]');
    expect(await inline.getAttribute('src')).toBe(`${server.origin}/video/${v}#t=0.1`);
  });

  it('queues a missing one at priority 1 and follows its download with the ring and the prompts', async () => {
    const fake = held(backend(), new Set());
    const { page } = await open(fake);
    await media(page, 'showVideo', { hash: v, name: 'clip.mp4', type: 'video/mp4' });
    const prompts = page.locator('[data-testid="video-prompts"] span');
    await expect.poll(() => prompts.allTextContents()).toEqual(['Click to download']);
    await page.locator('[data-testid="video-thumbnail-play"]').click();
    await expect.poll(() => ops(fake, 'transfer.add').map((f) => f.args)).toEqual([[[v], 1]]);
    expect(await page.evaluate(() => (window as any).harness.media.plays())).toBe(0);
    download(fake, 'download.progress', { hash: v, status: 'active', progress: 0.5 });
    const ring = page.locator('[data-testid="video-ring"] .video-ring-fill');
    await expect.poll(() => ring.getAttribute('stroke-dasharray')).toBe('48.7 97.4');
    expect(await page.locator('[data-testid="video-percent"]').textContent()).toBe('50');
    download(fake, 'download.nopeer', { hash: v, status: 'nopeer' });
    await expect.poll(() => prompts.allTextContents()).toEqual(['Click to download', 'Looking for peers...']);
    download(fake, 'download.failed', { hash: v, status: 'failed' });
    await expect.poll(() => prompts.allTextContents()).toEqual(['Download failed - click to retry']);
  });
});

describe('VideoViewer', () => {
  const v = hex(0xd1);
  const viewer = (page: Page) => page.locator('[data-testid="video-viewer"]');

  it('goes straight into the player for a held file, which saves where it stopped when closed', async () => {
    const fake = held(backend(), new Set([v]));
    fake.answer('video.progress.get', 12);
    const { page, server } = await open(fake);
    server.media.addVideo(v, silentWav(100), 'video/mp4');
    await media(page, 'openVideo', { hash: v });
    const player = page.locator('[data-testid="video-viewer-player"]');
    await expect.poll(() => player.evaluate((e) => (e as HTMLVideoElement).currentTime)).toBe(12);
    expect(await player.locator('source').getAttribute('type')).toBe('video/mp4');
    expect(ops(fake, 'transfer.add')).toEqual([]);
    await page.evaluate(() => (window as any).harness.view.getState().modal.pop());
    await expect.poll(() => ops(fake, 'video.progress.set').map((f) => f.args)).toEqual([[v, 12, { duration: 100 }]]);
  });

  it('downloads a missing file at priority 5 and switches to the player on completion or at the poll', async () => {
    const here = new Set<string>();
    const fake = held(backend(), here);
    const poster = hex(0xd2);
    const { page, server } = await open(fake, true);
    server.media.addVideo(v, silentWav(100), 'video/mp4');
    await media(page, 'openVideo', { hash: v, poster });
    await viewer(page).locator('[data-testid="video-viewer-downloading"]').waitFor();
    expect(ops(fake, 'transfer.add').map((f) => f.args)).toEqual([[[v], 5]]);
    expect(await viewer(page).locator('[data-testid="video-viewer-downloading"]').getAttribute('style')).toContain(`/image/${poster}/720p`);
    download(fake, 'download.progress', { hash: v, status: 'active', progress: 0.3 });
    await expect.poll(() => page.locator('[data-testid="video-viewer-progress"]').textContent()).toBe('30%');
    // A failed entry keeps the downloading view, and the poll.
    download(fake, 'download.failed', { hash: v, status: 'failed' });
    const polls = ops(fake, 'file').length;
    await page.clock.runFor(2000);
    await expect.poll(() => ops(fake, 'file').length).toBe(polls + 1);
    expect(await viewer(page).locator('[data-testid="video-viewer-downloading"]').count()).toBe(1);
    here.add(v);
    await page.clock.runFor(2000);
    await viewer(page).locator('[data-testid="video-viewer-player"]').waitFor();

    // A second file: the completion signal comes first.
    const w = hex(0xd3);
    await page.evaluate(() => (window as any).harness.view.getState().modal.pop());
    await media(page, 'openVideo', { hash: w });
    await viewer(page).locator('[data-testid="video-viewer-downloading"]').waitFor();
    download(fake, 'download.complete', { hash: w, status: 'completed', progress: 1 });
    await viewer(page).locator('[data-testid="video-viewer-player"]').waitFor();
  });

  it('stops polling when closed', async () => {
    const fake = held(backend(), new Set());
    const { page } = await open(fake, true);
    await media(page, 'openVideo', { hash: v });
    await viewer(page).locator('[data-testid="video-viewer-downloading"]').waitFor();
    await page.clock.runFor(2000);
    await expect.poll(() => ops(fake, 'file').length).toBe(2);
    await page.evaluate(() => (window as any).harness.view.getState().modal.pop());
    await page.clock.runFor(6000);
    // A later request marks the point by which any poll would have been sent.
    await media(page, 'showContinue');
    await expect.poll(() => ops(fake, 'video.progress.list').length).toBe(1);
    expect(ops(fake, 'file')).toHaveLength(2);
  });

  it('shows a refused download with a retry that asks again', async () => {
    const fake = held(backend(), new Set());
    fake.method('transfer.add', (call) => call.err(400, 'hash entries must be bytes|hex'));
    const { page } = await open(fake);
    await media(page, 'openVideo', { hash: v });
    const error = viewer(page).locator('[data-testid="video-viewer-error"]');
    await expect.poll(() => error.textContent()).toBe('Download failed: hash entries must be bytes|hexRetry');
    await page.locator('[data-testid="video-viewer-retry"]').click();
    await expect.poll(() => ops(fake, 'transfer.add').length).toBe(2);
    await error.waitFor();
  });

  it('warns and saves nothing when its element is already gone', async () => {
    const fake = held(backend(), new Set([v]));
    const { page, server } = await open(fake);
    const warnings: string[] = [];
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
    server.media.addVideo(v, silentWav(100), 'video/mp4');
    await media(page, 'showPlayer', v);
    const player = page.locator('[data-testid="video-viewer-player"]');
    await expect.poll(() => player.evaluate((e) => (e as HTMLVideoElement).duration)).toBe(100);
    await player.evaluate((e) => e.remove());
    await media(page, 'clear');
    await expect.poll(() => warnings).toContain('Failed saving video current time. Video element not found.');
    await media(page, 'showContinue');
    await expect.poll(() => ops(fake, 'video.progress.list').length).toBe(1);
    expect(ops(fake, 'video.progress.set')).toEqual([]);
  });
});

describe('ContinueWatching', () => {
  const row = (hash: string, progress: number, duration: number | undefined, more: Record<string, unknown> = {}) => ({ hash, progress, duration, updatedAt: 1, ...more });

  it('lists what is in progress and what was finished in the backend’s order, and opens audio in a modal', async () => {
    const fake = backend().answer('video.progress.list', [
      row(hex(0xe1), 60, 100, { name: 'Talk', type: 'video' }),
      row(hex(0xe2), 75, 100, { name: 'Film', type: 'video' }),
      row(hex(0xe3), 0, 100, { name: 'Skipped', type: 'video' }),
      row(hex(0xe4), 42, undefined, { type: 'audio' }),
      row(hex(0xe5), 45, 50, { name: 'Clip', type: 'video' }),
    ]);
    held(fake, new Set());
    const { page } = await open(fake);
    await media(page, 'showContinue');
    const panel = page.locator('#aside [data-testid="continue-watching"]');
    const names = (section: string) => panel.locator(`[data-testid="continue-watching-${section}"] [data-testid="continue-watching-name"]`).allTextContents();
    await expect.poll(() => names('in-progress')).toEqual(['Talk', `${hex(0xe4).slice(0, 8)}...`]);
    expect(await names('finished')).toEqual(['Film', 'Clip']);
    expect(await panel.locator('h3').allTextContents()).toEqual(['Continue Watching', 'Recently Watched']);
    expect(await panel.locator('[data-testid="continue-watching-time"]').allTextContents()).toEqual(['1:00 / 1:40', '0:42', '1:15 / 1:40', '0:45 / 0:50']);
    expect(await panel.locator('[data-testid="continue-watching-play"]').evaluateAll((els) => els.map((e) => e.getAttribute('title')))).toEqual([
      'Resume playback',
      'Resume playback',
      'Watch again',
      'Watch again',
    ]);
    expect(ops(fake, 'video.progress.list').map((f) => f.args)).toEqual([[{ limit: 50 }]]);
    await panel.locator('[data-testid="continue-watching-play"]').nth(1).click();
    await page.locator(`dialog[open] [data-testid="audio-player-${hex(0xe4)}"]`).waitFor();
    expect(await page.locator('dialog[open] .audio-name').textContent()).toBe('Audio');
  });

  it('reads "No media in progress" when nothing above 0 is saved', async () => {
    const { page } = await open(backend().answer('video.progress.list', [row(hex(0xe6), 0, 10)]));
    await media(page, 'showContinue');
    await expect.poll(() => page.locator('#aside [data-testid="continue-watching"]').textContent()).toBe('Continue WatchingNo media in progress');
  });
});
