// The page's file and media modules against the real program: a file the
// page ingests is held and described by `file`, the write checks agree with
// the real discussion type's capabilities, a held picture shows from the
// media routes, a missing one is queued and can be cancelled from the
// transfers panel, and a file dialog that cannot open (a stand-in `zenity`
// that fails as GTK does without a display) reaches the user and the log
// with its reason. Runs where the build has the program.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { tinyPng } from '../support/fake-media';
import { realProgramAvailable, startRealProgram, type RealProgram } from '../support/real-program';

const entry = join(dirname(fileURLToPath(import.meta.url)), 'fixtures/files-probe.tsx');

// The rules a new discussion carries (the discussion composer writes them).
const ADMIN = { role: 'admin' };
const DISCUSSION_WRITE = {
  '*': ['^uid', ADMIN],
  uid: 'uid',
  $delete: ['^uid', ADMIN],
  members: { allow: ADMIN, add: ADMIN, remove: ADMIN },
  settings: ADMIN,
  $child: { comment: { $create: [ADMIN, { role: 'member' }], '*': 'uid', $delete: ['uid', '^uid', ADMIN] } },
};

describe.skipIf(!realProgramAvailable())('files and media against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  let folder: string;

  beforeAll(async () => {
    const script = bundleScript(entry);
    // The system's file dialog as it fails on a machine without a display:
    // GTK says so on standard error and exits as a cancel does.
    folder = mkdtempSync(join(tmpdir(), 'quorin-files-'));
    const bin = join(folder, 'bin');
    mkdirSync(bin);
    writeFileSync(
      join(bin, 'zenity'),
      `#!/bin/sh\necho '(zenity:4242): Gtk-WARNING **: 09:29:29.510: cannot open display: ' >&2\nexit 1\n`,
    );
    chmodSync(join(bin, 'zenity'), 0o755);
    program = await startRealProgram({ path: [bin] });
    browser = await launchChromium();
    page = await (await browser.newContext()).newPage();
    await page.goto(program.url, { waitUntil: 'load' });
    await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: 10_000 });
    await page.addScriptTag({ content: await script });
    expect(await page.evaluate(() => (window as any).files.connect())).toBe(true);
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('ingests a 3-byte file, which `file` then says is held', async () => {
    const bytes = [1, 2, 3];
    const hash = createHash('sha256').update(Buffer.from(bytes)).digest('hex');
    const record = await page.evaluate((b) => (window as any).files.ingest(b, 'a.bin', 'application/x-test'), bytes);
    expect(record).toMatchObject({ hash, name: 'a.bin', type: 'application/x-test', size: 3 });
    const [err, info] = await page.evaluate((h) => (window as any).files.file(h), hash);
    expect(err).toBeNull();
    expect(info.content).toBe(true);
  });

  it('offers a discussion’s admin author what the real type declares, and another uid none of it', async () => {
    const author = '11'.repeat(32);
    const other = '22'.repeat(32);
    const members = [{ userId: author, role: 'admin' }];
    const doc = { name: 'd', write: DISCUSSION_WRITE };
    const keys = ['*', 'members', '$delete', '$child.comment.$create'];
    const allowed = async (uid: string) => {
      const list: { key: string; allowed: boolean }[] = await page.evaluate(
        ([d, a, m, u]) => (window as any).files.actions('discussion', d, a, m, u),
        [doc, author, members, uid] as const,
      );
      return Object.fromEntries(list.filter((a) => keys.includes(a.key)).map((a) => [a.key, a.allowed]));
    };
    expect(await allowed(author)).toEqual(Object.fromEntries(keys.map((k) => [k, true])));
    expect(await allowed(other)).toEqual(Object.fromEntries(keys.map((k) => [k, false])));
  });

  it('shows a held picture from the media routes', async () => {
    const png = [...tinyPng()];
    const { hash } = await page.evaluate((b) => (window as any).files.ingest(b, 'p.png', 'image/png'), png);
    await page.evaluate((h) => (window as any).files.showImage(h), hash);
    const img = page.locator('#files-root img[data-testid="media-image"]');
    await expect.poll(() => img.evaluate((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth > 0), { timeout: 20_000 }).toBe(true);
    expect(new URL((await img.getAttribute('src'))!).pathname).toBe(`/image/${hash}/square100`);
  });

  it('queues a picture the device lacks, and cancels it from the transfers panel', async (ctx) => {
    // The download queue and its cancel come with the peer transfers; until the backend has them this waits.
    const [probe] = await page.evaluate(() => (window as any).files.request('transfer.cancel', ['00'.repeat(32)]));
    if (probe?.code === 300) ctx.skip();
    const missing = createHash('sha256').update('not on this device').digest('hex');
    await page.evaluate((h) => (window as any).files.showImage(h), missing);
    await page.locator('#files-root [data-testid="media-placeholder"]').waitFor({ timeout: 20_000 });
    await expect
      .poll(() => page.evaluate((h) => h in (window as any).files.main.getState().transfer.download.active, missing), { timeout: 20_000 })
      .toBe(true);
    await page.evaluate((h) => (window as any).files.showTransfer(h), missing);
    await page.locator(`#files-root [data-testid="transfer-cancel-${missing.slice(0, 8)}"]`).click();
    await expect
      .poll(() => page.evaluate((h) => h in (window as any).files.main.getState().transfer.download.active, missing), { timeout: 20_000 })
      .toBe(false);
  });

  it('tells why the file dialog did not open, for attaching and for saving from the chip and its name', async () => {
    const bytes = [...Buffer.from('the route')];
    const record = await page.evaluate((b) => (window as any).files.ingest(b, 'route.txt', 'text/plain'), bytes);
    await page.evaluate((r) => (window as any).files.showAttachments(r), record);
    const errors = async () => ((await page.evaluate(() => (window as any).files.toasts())) as { type: string; message: string }[]).filter((t) => t.type === 'error').map((t) => t.message);
    const reason = 'file dialog failed: zenity: cannot open display';

    await page.locator('#files-root [data-testid="attach"]').click();
    await expect.poll(errors, { timeout: 20_000 }).toEqual([`Couldn't add the files: ${reason}`]);
    // The held file's name saves it, as its save button does.
    await page.locator('#files-root [data-testid="file-name-save"]').click({ timeout: 20_000 });
    await expect.poll(errors, { timeout: 20_000 }).toHaveLength(2);
    await page.locator('#files-root [data-testid="file-save"]').click();
    await expect.poll(errors, { timeout: 20_000 }).toEqual([`Couldn't add the files: ${reason}`, `Save failed: ${reason}`, `Save failed: ${reason}`]);
    await expect
      .poll(() => program.logLines().filter((l) => l.startsWith('[files] ')), { timeout: 20_000 })
      .toEqual([`[files] files_pick: ${reason}`, `[files] files_export: ${reason}`, `[files] files_export: ${reason}`]);
  });
});
