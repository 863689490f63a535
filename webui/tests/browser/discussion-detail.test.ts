// The discussion detail in Chromium against the fake shell: where the view
// comes to rest (at the bottom, or with the divider at the top), what is
// marked read, and a screenshot pasted with the keyboard joining the strip.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend } from '../support/fake-backend';
import { FakeDiscussion, timeOf } from '../support/fake-messages';
import { useHarness } from '../support/browser-setup';
import { toHex } from '../../src/rpc/identifier';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hexOf = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const ME = 1;
const ADMIN = { role: 'admin' };
const RULES = {
  '*': ADMIN,
  members: { allow: ADMIN, add: ADMIN, remove: ADMIN },
  $child: { comment: { $create: [ADMIN, { role: 'member' }], '*': 'uid' } },
};
const SPEC = { actions: ['*', 'members', 'members.remove', '$delete', '$child.comment.$create'].map((key) => ({ key })) };

// Discussion n (its hash filled with n) holds 200 messages.
const discussions = new Map<string, FakeDiscussion>([0x41, 0x42, 0x43].map((n) => [hexOf(n), new FakeDiscussion(n, 200)]));
const cursors = new Map<string, number>();

const fake = signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }])
  .answer('profile.get', null)
  .answer('discussion.get', null)
  .answer('schema.writeRules', { '*': 'uid' })
  .method('schema.capabilities', (c) => c.ack((c.args as unknown[])[0] === 'discussion' ? SPEC : {}))
  .method('readCursor.get', (c) => {
    const time = cursors.get(toHex((c.args as Uint8Array[])[1]));
    c.ack(time === undefined ? null : { lastReadTime: time, hash: bytes(0x66) });
  })
  .answer('readCursor.mark', null)
  .method('comment.tree', (c) => {
    const [hash, options] = c.args as [Uint8Array, Record<string, never>];
    c.ack(discussions.get(toHex(hash))?.slice(options) ?? []);
  });

let page: Page;

useHarness(fake, { clipboard: true }, (opened) => {
  ({ page } = opened);
});

const show = (fill: number) => page.evaluate(([h, me, rules]) => (window as any).harness.showDiscussion(h, 'Trip', [[me, 'member']], rules), [hexOf(fill), hexOf(ME), RULES] as const);
const clear = () => page.evaluate(() => (window as any).harness.clear());
const marks = (fill: number) => fake.frames.filter((f) => f.op === 'readCursor.mark' && toHex((f.args as Uint8Array[])[1]) === hexOf(fill)).map((f) => (f.args as unknown[])[2]);
const area = () => page.locator('[data-testid="discussion-messages"]');
const geometry = () =>
  area().evaluate((el) => {
    const divider = el.querySelector('[data-unread]');
    return {
      fromBottom: el.scrollHeight - el.scrollTop - el.clientHeight,
      scrolled: el.scrollTop,
      dividerTop: divider ? divider.getBoundingClientRect().top - el.getBoundingClientRect().top : null,
      first: el.querySelector('[data-msg]')?.textContent ?? '',
    };
  });

describe('discussion detail in the browser', () => {
  it('without a cursor rests at the bottom and marks the newest message read once', async () => {
    await show(0x41);
    await page.locator('[data-msg]').first().waitFor();
    await expect.poll(async () => (await geometry()).fromBottom).toBeLessThanOrEqual(1);
    expect(await page.locator('[data-unread]').count()).toBe(0);
    await expect.poll(() => marks(0x41)).toEqual([timeOf(200)]);
    await clear();
  });

  it('opens with the divider at the top of the view, keeps it there while older ones page in, and marks nothing', async () => {
    cursors.set(hexOf(0x42), timeOf(60));
    await show(0x42);
    await page.locator('[data-unread]').waitFor();
    // Three read messages stand above the divider, out of view; so near the
    // top, the window pages in older ones at once, and the divider stays put.
    await expect.poll(async () => (await geometry()).first).toContain('m28');
    const { dividerTop } = await geometry();
    expect(Math.abs(dividerTop!)).toBeLessThanOrEqual(1);
    expect(await page.locator('[data-msg]').count()).toBe(80);
    expect(await page.locator('[data-unread] + [data-msg] .discussion-message-body').textContent()).toBe('m61');
    expect(await page.locator('[data-unread]').evaluate((d) => d.previousElementSibling?.querySelector('.discussion-message-body')?.textContent)).toBe('m60');
    expect(marks(0x42)).toEqual([]);
    await clear();
  });

  it('attaches a pasted screenshot once its upload finishes', async () => {
    await show(0x43);
    const box = page.locator('[data-testid="discussion-message-input"]');
    await box.waitFor();
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 2;
      const blob = await new Promise<Blob>((r) => canvas.toBlob((b) => r(b!), 'image/png'));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    });
    await box.focus();
    await page.keyboard.press('Control+V');
    await page.locator('[data-testid="message-attachment"] img').waitFor();
    expect(await page.locator('[data-testid="message-attachment"]').count()).toBe(1);
    expect(await page.locator('[data-testid="discussion-send-button"]').isEnabled()).toBe(true);
    await clear();
  });
});
