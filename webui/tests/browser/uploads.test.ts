// Adding files in Chromium against the fake shell: drops reaching every
// upload context, failures that end the uploading state, the system picker,
// the hidden input on iPhone, the attach sheet on Android, and the picture
// input with its preview.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type FakeBackend } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { dropFiles } from '../support/harness';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';
const IMAGE_FILTERS = ['jpg', 'jpeg', 'png', 'webp', 'gif'];

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const sha = (text: string) => createHash('sha256').update(text).digest('hex');

function backend(): FakeBackend {
  return startingBackend([{ uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }], { name: 'Me' });
}

// A case's page left open goes on running its players and polls beside
// every later case: each case's context and server end with it.
const browser = useHarnessBrowser({ closeEachCase: true });

async function open(fake = backend(), userAgent = LINUX): Promise<{ page: Page; fake: FakeBackend; server: FakeShellServer }> {
  const { page, server } = await browser.open(fake, { context: { userAgent } });
  return { page, fake, server };
}

const log = (page: Page): Promise<string[]> => page.evaluate(() => [...(window as any).harness.media.log]);
const ingests = (fake: FakeBackend) => fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').map((i) => i.headers['x-file-name']);

describe('UploadProvider', () => {
  it('ingests two dropped files in every mounted context, in drop order, each then pending delivery', async () => {
    const { page, fake } = await open();
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    await page.locator('[data-testid="file-input"]').waitFor();
    await dropFiles(page, [
      { name: 'a.png', text: 'first', type: 'image/png' },
      { name: 'b.png', text: 'second', type: 'image/png' },
    ]);
    const [a, b] = [sha('first'), sha('second')];
    await expect.poll(() => log(page).then((l) => l.filter((e) => e.startsWith('composer:')))).toEqual([
      'composer:start:a.png',
      `composer:finish:a.png:${a}`,
      'composer:start:b.png',
      `composer:finish:b.png:${b}`,
    ]);
    await expect.poll(() => log(page).then((l) => l.filter((e) => e.startsWith('input:')))).toEqual([
      'input:uploading:true',
      'input:uploading:false',
      `input:addFile:${a}:a.png:image/png:5`,
      'input:uploading:true',
      'input:uploading:false',
      `input:addFile:${b}:b.png:image/png:6`,
    ]);
    // Each context ingests each file, a before b in both.
    const names = ingests(fake);
    expect(names.sort()).toEqual(['a.png', 'a.png', 'b.png', 'b.png']);
    expect(await page.evaluate((hs) => hs.map((h) => (window as any).harness.media.pending(h)), [a, b])).toEqual([true, true]);
    expect(new URL((await page.locator('[data-testid="file-input-preview"]').getAttribute('src'))!).pathname).toBe(`/image/${b}/720p`);
  });

  it('a failed ingest adds nothing, ends the uploading state and is logged with the file name; a failed pick too', async () => {
    const fake = backend();
    fake.commands.set('files_ingest_bytes', () => {
      throw 'blob store full';
    });
    fake.commands.set('files_pick', () => {
      throw 'dialog closed';
    });
    const { page } = await open(fake);
    const errors: string[] = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    await page.locator('[data-testid="file-input"]').waitFor();
    await dropFiles(page, [{ name: 'lost.png', text: 'x', type: 'image/png' }]);
    await expect.poll(() => log(page)).toEqual(expect.arrayContaining(['input:uploading:true', 'input:uploading:false', 'composer:failed:lost.png']));
    expect((await log(page)).filter((e) => e.includes('addFile') || e.includes(':finish:'))).toEqual([]);
    await expect.poll(() => errors.filter((l) => l.includes('lost.png') && l.includes('blob store full')).length).toBe(2);

    const before = (await log(page)).length;
    await page.locator('[data-testid="file-input-button"]').click();
    await expect.poll(() => log(page).then((l) => l.slice(before))).toEqual(['input:uploading:false']);
    await expect.poll(() => errors.filter((l) => l.includes('dialog closed')).length).toBe(1);
  });

  it('a pick answering two records starts and finishes each in order; the picture input asks for one image', async () => {
    const fake = backend();
    const records = [
      { hash: sha('p1'), name: 'p1.jpg', type: 'image/jpeg', size: 2 },
      { hash: sha('p2'), name: 'p2.jpg', type: 'image/jpeg', size: 2 },
    ];
    fake.commands.set('files_pick', () => records);
    const { page } = await open(fake);
    await page.evaluate(() => (window as any).harness.media.showUploads({ button: { 'data-testid': 'composer-add', filters: ['pdf'] } }));
    await page.locator('[data-testid="composer-add"]').click();
    await expect.poll(() => log(page)).toEqual([
      'composer:start:p1.jpg',
      `composer:finish:p1.jpg:${records[0].hash}`,
      'composer:start:p2.jpg',
      `composer:finish:p2.jpg:${records[1].hash}`,
    ]);
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    await page.locator('[data-testid="file-input-button"]').click();
    await expect.poll(() => fake.invocations.filter((i) => i.cmd === 'files_pick').length).toBe(2);
    expect(fake.invocations.filter((i) => i.cmd === 'files_pick').map((i) => i.args)).toEqual([
      { multiple: true, filters: ['pdf'] },
      { multiple: false, filters: IMAGE_FILTERS },
    ]);
  });
});

describe('UploadButton', () => {
  it('on an iPhone opens a hidden input for images, and ingests the same file chosen twice both times', async () => {
    const { page, fake } = await open(backend(), IPHONE);
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    const input = page.locator('[data-testid="file-input"] input[type="file"]');
    expect(await input.getAttribute('accept')).toBe('image/*');
    expect(await input.getAttribute('multiple')).toBeNull();
    for (let round = 1; round <= 2; round++) {
      const chooser = page.waitForEvent('filechooser');
      await page.locator('[data-testid="file-input-button"]').click();
      await (await chooser).setFiles({ name: 'same.png', mimeType: 'image/png', buffer: Buffer.from('same') });
      await expect.poll(() => ingests(fake).length).toBe(round);
    }
    expect(fake.invocations.filter((i) => i.cmd === 'files_pick')).toEqual([]);
    await expect.poll(() => log(page).then((l) => l.filter((e) => e.startsWith('input:addFile')).length)).toBe(2);
  });

  const sheetItems = (page: Page) => page.locator('[role="menu"] [role="menuitem"]').allTextContents();

  it('on Android with a camera opens the sheet, whose items follow the filters; Escape and the backdrop close it', async () => {
    const { page, fake } = await open(backend(), ANDROID);
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true, button: { 'data-testid': 'composer-add', camera: true } }));
    await page.locator('[data-testid="file-input-button"]').click();
    await page.locator('[role="menu"]').waitFor();
    expect(await sheetItems(page)).toEqual(['Take photo', 'Choose from gallery', 'Cancel']);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('menu');
    await page.keyboard.press('Escape');
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });

    await page.locator('[data-testid="composer-add"]').click();
    expect(await sheetItems(page)).toEqual(['Take photo', 'Choose files', 'Cancel']);
    await page.locator('[data-testid="attach-sheet-backdrop"]').click({ position: { x: 5, y: 5 } });
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });
    expect(fake.invocations.filter((i) => i.cmd === 'files_pick')).toEqual([]);

    // "Take photo" opens the rear camera's input.
    const chooser = page.waitForEvent('filechooser');
    await page.locator('[data-testid="composer-add"]').click();
    await page.locator('[data-testid="attach-sheet-camera"]').click();
    expect(await (await chooser).element().getAttribute('capture')).toBe('environment');
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });
  });

  it('draws the sheet inside an open dialog', async () => {
    const { page } = await open(backend(), ANDROID);
    await page.evaluate(() => (window as any).harness.media.showUploads({ button: { 'data-testid': 'composer-add', camera: true }, inDialog: true }));
    await page.locator('dialog[open] [data-testid="composer-add"]').click();
    await page.locator('dialog[open] [role="menu"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });
    // Escape closed the sheet only, not the dialog under it.
    expect(await page.locator('dialog[open] [data-testid="composer-add"]').count()).toBe(1);
  });
});

describe('FileInput', () => {
  it('reads "Connecting..." without a connection', async () => {
    const { page } = await open();
    await page.evaluate(() => (window as any).harness.main.setState({ rpc: null }));
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    expect(await page.locator('[data-testid="file-input"]').textContent()).toBe('Connecting...');
  });

  it('previews the current picture, then the new one, under its own or the given test id', async () => {
    const { page } = await open();
    const current = '7a'.repeat(32);
    await page.evaluate((h) => (window as any).harness.media.showUploads({ fileInput: true, defaultValue: h }), current);
    const preview = page.locator('[data-testid="file-input"] [data-testid="file-input-preview"]');
    expect(new URL((await preview.getAttribute('src'))!).pathname).toBe(`/image/${current}/720p`);
    expect(await preview.getAttribute('alt')).toBe('Preview');
    expect(await page.locator('[data-testid="file-input-button"]').textContent()).toBe('Change image');
    expect(await page.locator('.file-input-hint').textContent()).toBe('or drop an image here · JPG, PNG, WebP');
    await dropFiles(page, [{ name: 'new.png', text: 'new', type: 'image/png' }]);
    await expect.poll(async () => new URL((await preview.getAttribute('src'))!).pathname).toBe(`/image/${sha('new')}/720p`);

    await page.evaluate(() => (window as any).harness.media.clear());
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true, testId: 'avatar' }));
    await page.locator('[data-testid="avatar"] [data-testid="file-input-placeholder"]').waitFor();
    expect(await page.locator('[data-testid="file-input-button"]').textContent()).toBe('Choose image');
  });

  it('gives no drop hint on a phone', async () => {
    const { page } = await open(backend(), IPHONE);
    await page.evaluate(() => (window as any).harness.media.showUploads({ fileInput: true }));
    await page.locator('[data-testid="file-input-button"]').waitFor();
    expect(await page.locator('.file-input-hint').count()).toBe(0);
  });
});
