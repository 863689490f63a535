// The comment forms in Chromium against the fake shell: text pasted with
// the keyboard from the system clipboard (long text becomes a file, an image
// is uploaded once and inserted at the caret), long text dropped on the
// form, and the thread and card as a person opens them.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const ME = 1;

const fake = signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }])
  .answer('profile.get', { name: 'Me' })
  .answer('schema.writeRules', { '*': 'uid' })
  .answer('schema.capabilities', {});

let page: Page;

useHarness(fake, { clipboard: true }, (opened) => {
  ({ page } = opened);
});

const ingests = () => fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').map((i) => i.headers['x-file-name']);
const body = () => page.locator('[data-testid="composer-body"]');
const closeModals = () => page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());

async function pasteText(text: string): Promise<void> {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await body().focus();
  await page.keyboard.press('Control+V');
}

describe('comment composer in the browser', () => {
  it('keeps long pasted or dropped text out of the box as a file, and inserts short text', async () => {
    fake.invocations.length = 0;
    await page.evaluate((h) => (window as any).harness.openComposer(h), hexOf(0x50));
    await body().waitFor();
    await pasteText('a'.repeat(2000));
    await expect.poll(() => body().inputValue()).toBe('a'.repeat(2000));
    await pasteText('b'.repeat(2001));
    await expect.poll(ingests).toEqual(['pasted-text.txt']);
    await page.locator('.composer-file', { hasText: 'pasted-text.txt' }).waitFor();
    expect(await body().inputValue()).toBe('a'.repeat(2000));

    await page.evaluate((text) => {
      const data = new DataTransfer();
      data.setData('text/plain', text);
      document.querySelector('[data-testid="composer-body"]')!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, 'c'.repeat(2001));
    await expect.poll(ingests).toEqual(['pasted-text.txt', 'dropped-text.txt']);
    expect(fake.invocations.find((i) => i.headers['x-file-name'] === 'dropped-text.txt')?.headers['x-file-type']).toBe('text/plain');
    await closeModals();
  });

  it('uploads a pasted image once and inserts it at the caret', async () => {
    fake.invocations.length = 0;
    await page.evaluate((h) => (window as any).harness.openComposer(h), hexOf(0x51));
    await body().waitFor();
    const png = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 2;
      const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), 'image/png'));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    await body().fill('ab');
    await body().focus();
    await page.keyboard.press('Control+V');
    await page.locator('[data-testid="composer-image-insert"]').waitFor();
    await expect.poll(() => ingests().length).toBe(1);
    expect(ingests()[0]).toMatch(/^(image\.png|pasted\.png)$/);
    await body().evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(1, 1));
    await page.locator('[data-testid="composer-image-insert"]').click();
    const hash = createHash('sha256').update(Uint8Array.from(png)).digest('hex');
    expect(await body().inputValue()).toBe(`a![Image caption](/image/${hash})b`);
    expect(await page.locator('[data-testid="composer-image-insert"]').count()).toBe(1);
    await closeModals();
  });
});

describe('comment thread in the browser', () => {
  it('opens the reply form and the author card from a comment', async () => {
    const stranger = hexOf(0x7a);
    fake.method('comment.tree', (c) => c.ack([{ hash: bytes(0x31), uid: bytes(0x7a), comment: '**hi**', share: { public: {} }, write: { $child: { comment: { $create: 'any' } } } }]));
    await page.evaluate(() => (window as any).harness.showComments());
    await page.locator('[data-testid="comment-open"] strong', { hasText: 'hi' }).waitFor();
    expect(await page.locator('.user-identity-name').textContent()).toBe('Unknown');
    await page.locator('[data-action="comment.reply"]').click();
    await page.locator('[data-testid="composer-body"]').waitFor();
    expect(await page.locator('.composer-heading').textContent()).toBe('Reply to message');
    await closeModals();
    await page.locator('[data-testid="user-identity-open"]').click();
    await page.locator('[data-testid="user-card"]', { hasText: `${stranger.slice(0, 8)}...${stranger.slice(-8)}` }).waitFor();
    await page.evaluate(() => (window as any).harness.view.getState().aside.closeAll());
    await page.evaluate(() => (window as any).harness.clear());
  });
});
