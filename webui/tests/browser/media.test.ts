// Media elements in Chromium against the fake shell's media routes: the
// image placeholder and its download, two elements sharing one download,
// the reload after a completion, the status overlay opening the transfers
// panel, the file chip with save and retry, and Markdown pictures that load
// only from this device.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type FakeBackend, type Frame } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { tinyPng } from '../support/fake-media';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const me = { uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };

function backend(): FakeBackend {
  return startingBackend([me], { name: 'Me' }).answer('transfer.add', true);
}

// A case's page left open goes on running its players and polls beside
// every later case: each case's context and server end with it.
const browser = useHarnessBrowser({ closeEachCase: true });

async function open(fake = backend(), userAgent = LINUX): Promise<{ page: Page; fake: FakeBackend; server: FakeShellServer }> {
  const { page, server } = await browser.open(fake, { context: { userAgent } });
  return { page, fake, server };
}

/**
 * A download queue behind `transfer.list` that each download signal updates
 * too, as the backend's is: a list answered after a signal never takes it back.
 */
function downloads(fake: FakeBackend): (name: string, record: { hash: string; [k: string]: unknown }) => void {
  const queue: Record<string, Record<string, unknown>> = {};
  fake.method('transfer.list', (call) => call.ack(queue));
  fake.method('transfer.add', (call) => {
    for (const h of (call.args as [string[]])[0]) queue[h] ??= { hash: h, status: 'queued' };
    call.ack(true);
  });
  return (name, record) => {
    queue[record.hash] = { ...queue[record.hash], ...record };
    fake.emit(name, record);
  };
}

const ops = (fake: FakeBackend, op: string): Frame[] => fake.frames.filter((f) => f.op === op);
const opsAfter = (fake: FakeBackend, from: number) => fake.frames.slice(from).map((f) => f.op).filter((op) => typeof op === 'string');

describe('LoadingImage', () => {
  it('shows the person placeholder without a hash and asks for nothing', async () => {
    const { page, fake, server } = await open();
    // The application's start-up calls end with peer.self, which a loaded
    // machine may send after the layout shows: only what comes after it can
    // be the image's.
    await fake.until(() => fake.frames.some((f) => f.op === 'peer.self'), 20_000);
    const before = fake.frames.length;
    await page.evaluate(() => (window as any).harness.showImages([{ fallback: 'avatar' }]));
    await expect.poll(() => page.locator('[data-testid="image-0"] [data-testid="media-placeholder"]').getAttribute('data-fallback')).toBe('avatar');
    expect(await page.locator('[data-testid="image-0"] [data-testid="media-status"]').count()).toBe(0);
    expect(server.media.requests).toEqual([]);
    expect(opsAfter(fake, before)).toEqual([]);
  });

  it('queues a missing file once per element, shares its progress, and reloads it once when it completes', async () => {
    const fake = backend();
    const signal = downloads(fake);
    const { page, server } = await open(fake);
    const h = hex(0x42);
    await page.evaluate((h) => (window as any).harness.showImages([{ hash: h }, { hash: h, variant: 'attachment' }]), h);
    await expect.poll(() => ops(fake, 'transfer.add').length).toBe(2);
    expect(ops(fake, 'transfer.add').map((f) => f.args)).toEqual([
      [[h], 1],
      [[h], 1],
    ]);
    // Each add is followed by a fresh list.
    await expect.poll(() => ops(fake, 'transfer.list').length).toBeGreaterThanOrEqual(3);
    const adds = fake.frames.map((f) => f.op).filter((op) => op === 'transfer.add' || op === 'transfer.list');
    expect(adds.slice(-4).filter((op) => op === 'transfer.add')).toHaveLength(2);

    signal('download.progress', { hash: h, status: 'active', progress: 0.4 });
    await expect.poll(() => page.locator('[data-testid="media-status"]').allTextContents()).toEqual(['40', '40']);
    // Re-renders and later signals queue nothing more.
    await page.evaluate((h) => (window as any).harness.showImages([{ hash: h }, { hash: h, variant: 'attachment' }]), h);
    signal('download.progress', { hash: h, status: 'active', progress: 0.6 });
    await expect.poll(() => page.locator('[data-testid="media-status"]').allTextContents()).toEqual(['60', '60']);
    expect(ops(fake, 'transfer.add')).toHaveLength(2);

    const plain = server.media.requests.length;
    expect(plain).toBeGreaterThanOrEqual(1);
    server.media.addImage(h, tinyPng());
    signal('download.complete', { hash: h, status: 'completed', progress: 1 });
    await expect.poll(() => page.locator('[data-testid="media-image"]').count()).toBe(2);
    await expect.poll(() => page.locator('[data-testid="media-image"]').evaluateAll((els) => els.map((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth))).toEqual([1, 1]);
    // One reload per element; two elements reloading in the same millisecond share the browser's one request.
    const reloads = server.media.requests.filter((r) => r.includes('?t='));
    expect(reloads.length).toBeGreaterThanOrEqual(1);
    expect(reloads.length).toBeLessThanOrEqual(2);
    expect(new Set(reloads).size).toBe(reloads.length);
    for (const r of reloads) expect(r).toMatch(new RegExp(`^/image/${h}/square100\\?t=\\d+$`));
    expect(server.media.requests.slice(plain).filter((r) => !r.includes('?t='))).toEqual([]);
    expect(ops(fake, 'transfer.add')).toHaveLength(2);
  });

  it('opens the transfers panel on the aside from its status, not the element’s own click', async () => {
    const h = hex(0x43);
    const { page } = await open(backend().answer('transfer.list', { [h]: { status: 'queued' } }));
    await page.evaluate((h) => (window as any).harness.showImages([{ hash: h, variant: 'attachment' }]), h);
    const status = page.locator('[data-testid="image-0"] [data-testid="media-status"]');
    await status.waitFor();
    await status.click();
    await page.locator('#aside [data-testid="transfer-filter"]').waitFor();
    expect(await page.locator('#aside [data-testid="transfer-filter"]').textContent()).toBe(`Showing transfer: ${h.slice(0, 8)}...${h.slice(-8)}`);
    expect(await page.evaluate(() => (window as any).harness.clicks[0] ?? 0)).toBe(0);
    await page.locator('[data-testid="image-0"] [data-testid="media-placeholder"]').click({ position: { x: 5, y: 5 } });
    expect(await page.evaluate(() => (window as any).harness.clicks[0] ?? 0)).toBe(1);
  });
});

describe('FileAttachment', () => {
  const file = (h: string) => ({ hash: h, name: 'a.txt', size: 3, type: 'text/plain' });

  it('reads held files as available and saves them, with the answer of the save dialog', async () => {
    const fake = backend().answer('file', { name: 'a.txt', size: 3, content: true });
    const { page } = await open(fake);
    const h = hex(0x51);
    let result: unknown = true;
    fake.commands.set('files_export', (inv) => {
      expect(inv.args).toEqual({ hash: h, name: 'a.txt' });
      if (result instanceof Error) throw result.message;
      return result;
    });
    await page.evaluate((f) => (window as any).harness.showFile(f), file(h));
    const chip = page.locator(`[data-testid="file-attachment-${h.slice(0, 8)}"]`);
    await expect.poll(() => chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · available');
    expect(ops(fake, 'file')[0].args).toEqual([bytes(0x51)]);
    const toasts = () => page.evaluate(() => (window as any).harness.toast().items.map((t: any) => [t.type, t.message]));
    await chip.locator('[data-testid="file-save"]').click();
    await expect.poll(toasts).toEqual([['success', 'Saved a.txt']]);
    result = null;
    await chip.locator('[data-testid="file-save"]').click();
    await expect.poll(() => fake.invocations.filter((i) => i.cmd === 'files_export').length).toBe(2);
    result = new Error('files_export: file not held locally');
    await chip.locator('[data-testid="file-save"]').click();
    await expect.poll(toasts).toEqual([
      ['success', 'Saved a.txt'],
      ['error', 'Save failed: files_export: file not held locally'],
    ]);
    expect(ops(fake, 'transfer.add')).toHaveLength(0);
  });

  it('queues a file whose bytes are not here, follows its download, and retries only on a click', async () => {
    const fake = backend().answer('file', { name: 'a.txt', size: 3, content: false });
    const signal = downloads(fake);
    const { page } = await open(fake);
    const h = hex(0x52);
    await page.evaluate((f) => (window as any).harness.showFile(f), file(h));
    const chip = page.locator(`[data-testid="file-attachment-${h.slice(0, 8)}"]`);
    await expect.poll(() => ops(fake, 'transfer.add').length).toBe(1);
    await expect.poll(() => chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · downloading 0%');
    signal('download.progress', { hash: h, status: 'active', progress: 0.42 });
    await expect.poll(() => chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · downloading 42%');
    // Asked once per status (unknown, queued, active), not per progress step.
    await expect.poll(() => ops(fake, 'file').length).toBe(3);
    signal('download.progress', { hash: h, status: 'active', progress: 0.5 });
    await expect.poll(() => chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · downloading 50%');
    expect(ops(fake, 'file').length).toBe(3);

    signal('download.failed', { hash: h, status: 'failed' });
    await chip.locator('[data-testid="file-retry"]').waitFor();
    expect(await chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · no peer has this file online');
    await page.evaluate((f) => (window as any).harness.showFile({ ...f }), file(h));
    await expect.poll(() => ops(fake, 'file').length).toBe(4);
    expect(ops(fake, 'transfer.add')).toHaveLength(1);
    await chip.locator('[data-testid="file-retry"]').click();
    await expect.poll(() => ops(fake, 'transfer.add').length).toBe(2);
  });

  it('offers no save on an iPhone', async () => {
    const fake = backend().answer('file', { name: 'a.txt', size: 3, content: true });
    const { page } = await open(fake, IPHONE);
    const h = hex(0x53);
    await page.evaluate((f) => (window as any).harness.showFile(f), file(h));
    const chip = page.locator(`[data-testid="file-attachment-${h.slice(0, 8)}"]`);
    await expect.poll(() => chip.locator('[data-testid="file-detail"]').textContent()).toBe('3 B · available');
    expect(await chip.locator('[data-testid="file-save"]').count()).toBe(0);
  });
});

describe('Markdown pictures', () => {
  it('load from this device only; another host is a link and is never asked', async () => {
    const { page, server } = await open();
    const h = hex(0x61);
    server.media.addImage(h, tinyPng());
    const asked: string[] = [];
    page.on('request', (r) => asked.push(r.url()));
    await page.evaluate((h) => (window as any).harness.showMarkdown(`![c](/image/${h})\n\n![c](https://h/a.png)`), h);
    const img = page.locator('[data-testid="markdown"] img');
    await expect.poll(() => img.evaluate((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth)).toBe(1);
    expect(await img.getAttribute('src')).toBe(`${server.origin}/image/${h}/720p`);
    expect(await page.locator('[data-testid="markdown"] a').textContent()).toBe('https://h/a.png');
    expect(asked.filter((u) => new URL(u).hostname === 'h')).toEqual([]);
  });
});
