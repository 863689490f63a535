// Channels and video posts against the real program, with an identity the
// setup tool grants, as one user goes through them: a channel with an avatar
// made in the composer shows its card; a one-second WebM recorded here from a
// canvas becomes a video post under it; both have their public cards; the
// post is listed in the channel, plays in the viewer from the media route
// and takes a comment in its discussion; the channel is subscribed to, handed
// to its own owner in the dialog, and then to another uid through the page's
// client. Runs where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { greyPng } from '../support/media-files';
import { startRealProgram, type RealProgram } from '../support/real-program';

const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));
const STEP = 30_000 * scale;
const PNG = greyPng(64, 64);
const avatarHash = createHash('sha256').update(PNG).digest('hex');

describe('channels and video posts against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const errors: string[] = [];
  const media: { path: string; status: number }[] = [];
  let channelHash = '';
  let postHash = '';
  let videoHash = '';

  beforeAll(async () => {
    program = await startRealProgram({ identity: 'Channel Tester' });
    browser = await launchChromium();
    page = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    page.on('response', (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith('/video/')) media.push({ path, status: r.status() });
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
    // A new identity's getting-started view opens by itself once; channels
    // are a feature the user turns on in the settings first.
    await page.locator('[data-testid="nav-gettingStarted"]').waitFor({ timeout: STEP });
    await page.locator('[data-testid="nav-settings"]').click();
    await page.locator('[data-testid="settings-general"]').click();
    await page.locator('[data-testid="feature-channels"]').check({ timeout: STEP });
    await page.locator('[data-testid="nav-channels"]').click();
    await page.locator('[data-testid="channels-page"]').waitFor({ timeout: STEP });
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const channelCard = (within = page.locator('[data-testid="channels-grid"]')) =>
    within.locator('[data-testid="channel-card"]', { has: page.locator('[data-testid="channel-card-name"]', { hasText: /^Cats$/ }) });
  /**
   * One call through the page's own client: a text "hex:…" in the arguments
   * goes as those bytes, and byte strings in the answer come back as hex.
   */
  const call = (method: string, args: unknown[]) =>
    page.evaluate(
      async ([m, a]) => {
        const bytes = (hex: string) => Uint8Array.from(hex.match(/../g)!, (b) => parseInt(b, 16));
        const wire = (v: any): any =>
          typeof v === 'string' && v.startsWith('hex:')
            ? bytes(v.slice(4))
            : Array.isArray(v)
              ? v.map(wire)
              : v && typeof v === 'object'
                ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, wire(x)]))
                : v;
        const plain = (v: any): any => {
          if (v instanceof Uint8Array) return Array.from(v, (b) => b.toString(16).padStart(2, '0')).join('');
          if (v && typeof v === 'object' && v.bytes instanceof Uint8Array) return String(v);
          if (Array.isArray(v)) return v.map(plain);
          if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
          return v;
        };
        const [err, value] = await (window as any).rpc.request(m, wire(a));
        return [err ? { code: err.code, msg: err.msg } : null, plain(value)];
      },
      [method, args] as const,
    );
  const ownerOf = async (): Promise<string> => {
    const [err, doc] = await call('document.get', [`hex:${channelHash}`]);
    expect(err).toBeNull();
    return doc.uid;
  };

  it('creates a channel with an avatar in the composer, and its card shows', async () => {
    await testid('channel-create').click();
    await testid('channel-composer').waitFor();
    await testid('channel-name-input').fill('Cats');
    await testid('channel-description-input').fill('All about cats');
    // A picture dropped on the window reaches the avatar and the banner.
    const png = Buffer.from(PNG).toString('base64');
    await page.evaluate((b64) => {
      const data = new DataTransfer();
      data.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'cat.png', { type: 'image/png' }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, png);
    await testid('channel-avatar-input').locator('[data-testid="file-input-preview"]').waitFor({ timeout: STEP });
    await expect.poll(() => testid('channel-submit-button').textContent(), { timeout: STEP }).toBe('Create Channel');
    await testid('channel-submit-button').click();
    await testid('channel-composer').waitFor({ state: 'detached', timeout: STEP });

    const card = channelCard();
    await card.waitFor({ timeout: STEP });
    const avatar = card.locator('img.channel-card-avatar');
    await expect.poll(() => avatar.evaluate((img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth), { timeout: STEP }).toBeGreaterThan(0);
    const [err, rows] = await call('channel.list', [{ limit: 50, skip: 0 }]);
    expect(err).toBeNull();
    expect(rows.map((r: any) => r.name)).toEqual(['Cats']);
    channelHash = rows[0].hash;
    expect(channelHash).toMatch(/^[0-9a-f]{64}$/);
    expect(rows[0].avatar).toEqual({ hash: avatarHash, name: 'cat.png', type: 'image/png' });
  });

  it('creates a video post with a one-second WebM recorded from a canvas under the channel', async () => {
    await channelCard().click();
    await testid('channel-detail').waitFor({ timeout: STEP });
    await testid('channel-addVideo').click();
    await testid('video-post-composer').waitFor();
    await testid('video-title-input').fill('Nap');
    await testid('video-description-input').fill('A cat asleep');
    // Recorded here from a canvas the page draws on every frame, then
    // dropped on the window as a file: sixty frames, a second at the usual
    // display rate, and frames rather than a clock end it.
    videoHash = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 160;
      canvas.height = 120;
      const g = canvas.getContext('2d')!;
      const recorder = new MediaRecorder(canvas.captureStream(30), { mimeType: 'video/webm' });
      const chunks: Blob[] = [];
      recorder.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((r) => (recorder.onstop = r));
      recorder.start();
      await new Promise<void>((done) => {
        let frame = 0;
        const draw = () => {
          g.fillStyle = `hsl(${(frame * 6) % 360} 80% 50%)`;
          g.fillRect(0, 0, canvas.width, canvas.height);
          if (++frame >= 60) done();
          else requestAnimationFrame(draw);
        };
        requestAnimationFrame(draw);
      });
      recorder.stop();
      await stopped;
      const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'nap.webm', { type: 'video/webm' }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    });
    await expect.poll(() => testid('video-file-area-name').textContent(), { timeout: STEP }).toBe('nap.webm');
    await testid('video-submit-button').click();
    await testid('video-post-composer').waitFor({ state: 'detached', timeout: STEP });

    const [err, rows] = await call('videoPost.list', [{ parent: `hex:${channelHash}`, limit: 50 }]);
    expect(err).toBeNull();
    expect(rows.map((r: any) => [r.title, r.videoFile?.hash, r.parent])).toEqual([['Nap', videoHash, channelHash]]);
    postHash = rows[0].hash;
  });

  it('holds a public card for the channel and one for the post', async () => {
    const [err, cards] = await call('card.list', [{ limit: 50, skip: 0 }]);
    expect(err).toBeNull();
    const shown = cards.map((c: any) => [c.refType, c.ref, c.title]).sort();
    expect(shown).toEqual([
      ['channel', channelHash, 'Cats'],
      ['videoPost', postHash, 'Nap'],
    ]);
    expect(cards.find((c: any) => c.refType === 'channel').poster?.hash).toBe(avatarHash);
    expect(cards.find((c: any) => c.refType === 'videoPost').parentRef).toBe(channelHash);
  });

  it('lists the post in the channel and plays it in the viewer from the media route', async () => {
    const videos = testid('channel-detail').locator('[data-testid="channel-videos"] [data-testid="video-post-compact"]');
    await expect.poll(() => videos.locator('.video-post-compact-title').allTextContents(), { timeout: STEP }).toEqual(['Nap']);
    await videos.locator('[data-testid="video-thumbnail-play"]').click();
    const player = testid('video-viewer-player');
    await player.waitFor({ timeout: STEP });
    expect(new URL(await player.evaluate((v) => (v as HTMLVideoElement).currentSrc)).pathname).toBe(`/video/${videoHash}`);
    await player.evaluate((v) => (v as HTMLVideoElement).play());
    await expect
      .poll(() => player.evaluate((v) => (v as HTMLVideoElement).currentTime > 0 || (v as HTMLVideoElement).ended), { timeout: STEP })
      .toBe(true);
    expect(media.length).toBeGreaterThan(0);
    expect(media.every((m) => m.path === `/video/${videoHash}` && (m.status === 200 || m.status === 206))).toBe(true);
    await page.keyboard.press('Escape');
    await player.waitFor({ state: 'detached', timeout: STEP });
  });

  it("takes a comment in the post's discussion", async () => {
    await testid('nav-discussions').click();
    const row = page.locator('[data-testid="feed-video-post"]', { hasText: 'Nap' });
    await row.locator('[data-testid="video-post-select"]').click({ timeout: STEP });
    const discussion = page.locator('[data-testid="video-post"] [data-testid="video-post-discussion"]');
    await discussion.waitFor({ timeout: STEP });
    await discussion.locator('[data-testid="discussion-message-input"]').fill('Sweet dreams');
    await discussion.locator('[data-testid="discussion-send-button"]').click();
    await expect.poll(() => discussion.locator('[data-msg]').allTextContents(), { timeout: STEP }).toEqual([expect.stringContaining('Sweet dreams')]);
  });

  it('lists the subscribed channel in Subscriptions', async () => {
    await testid('nav-channels').click();
    await channelCard().click();
    await testid('channel-detail').waitFor({ timeout: STEP });
    await testid('channel-subscribe').click();
    await expect.poll(() => testid('channel-subscribe').textContent(), { timeout: STEP }).toBe('Unsubscribe');
    await testid('channels-subscriptions').click();
    await channelCard(testid('subscriptions')).waitFor({ timeout: STEP });
  });

  it('hands the channel to its own owner in the dialog, which closes without an error', async () => {
    const before = await ownerOf();
    await testid('nav-channels').click();
    await channelCard().click();
    await testid('channel-transfer').click({ timeout: STEP });
    await testid('transfer-ownership').waitFor();
    const me = testid('transfer-ownership-contact').filter({ hasText: `${before.slice(0, 12)}...` });
    await me.click({ timeout: STEP });
    await expect.poll(() => testid('transfer-ownership-submit').textContent()).toBe('Transfer to Channel Tester');
    await testid('transfer-ownership-submit').click();
    await testid('transfer-ownership').waitFor({ state: 'detached', timeout: STEP });
    expect(await testid('transfer-ownership-error').count()).toBe(0);
    expect(await ownerOf()).toBe(before);
  });

  it("hands the channel to another uid through the page's client, which document.get then shows", async () => {
    const other = createHash('sha256').update('another owner').digest('hex');
    const [err, answer] = await call('channel.update', [`hex:${await ownerOf()}`, channelHash, { uid: `hex:${other}` }]);
    expect(err).toBeNull();
    expect(answer).toBe(true);
    expect(await ownerOf()).toBe(other);
    expect(errors).toEqual([]);
  });
});
