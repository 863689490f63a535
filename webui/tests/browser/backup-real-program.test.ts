// A backup and its restore against the real program, with an identity the
// setup tool grants: the new recovery words are shown, three are typed back,
// and the backup goes to the file a stand-in `zenity` names; a second
// `quorin` with its own state folder on the same core, given the same
// identity, restores that file with the twelve words and then lists the
// discussion made before the backup. Neither program writes a word of the
// phrase to its standard error. Runs where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { startRealProgram, type RealProgram } from '../support/real-program';

const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));
const entry = join(dirname(fileURLToPath(import.meta.url)), 'fixtures/settings-probe.tsx');

describe('a backup and its restore against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let folder: string;
  let file: string;
  let script: Promise<string>;

  beforeAll(async () => {
    script = bundleScript(entry);
    // The file dialogs: both answer the same file in the test folder.
    folder = mkdtempSync(join(tmpdir(), 'quorin-backup-'));
    file = join(folder, 'Quorin-backup.sbk');
    const bin = join(folder, 'bin');
    const zenity = join(bin, 'zenity');
    mkdirSync(bin);
    writeFileSync(zenity, `#!/bin/sh\nprintf '%s\\n' '${file}'\n`);
    chmodSync(zenity, 0o755);
    program = await startRealProgram({ identity: 'Backup Tester', path: [bin] });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  /** The settings probe on a page `quorin` serves, connected, with backups switched on. */
  async function openProbe(url: string): Promise<Page> {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript(() => {
      localStorage.setItem('quorin.feature.backup', '1');
      localStorage.setItem('rpc', '1');
      localStorage.setItem('debug', '1');
    });
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: 10_000 });
    await page.addScriptTag({ content: await script });
    expect(await page.evaluate(() => (window as any).settings.connect())).toBe(true);
    await page.evaluate(() => (window as any).settings.show());
    await page.locator('#settings-root [data-testid="settings-backup"]').click();
    await page.locator('#settings-root [data-testid="backup-settings"]').waitFor();
    return page;
  }

  it('backs up with new words checked, and a second device restores the file with them', async () => {
    const page = await openProbe(program.url);
    const testid = (p: Page, id: string) => p.locator(`#settings-root [data-testid="${id}"]`);
    const discussion: string = await page.evaluate(() => (window as any).settings.addDiscussion('Kept safe'));

    await testid(page, 'backup-start').click();
    const list = testid(page, 'backup-words').locator('ol li');
    await expect.poll(() => list.count(), { timeout: 30_000 }).toBe(12);
    const words = await list.allTextContents();
    await testid(page, 'backup-words-done').click();
    const asked = await page
      .locator('#settings-root [data-testid^="backup-check-word-"]')
      .evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-testid')!.slice('backup-check-word-'.length)) - 1));
    expect(asked).toHaveLength(3);
    for (const p of asked) await testid(page, `backup-check-word-${p + 1}`).fill(words[p]);
    await testid(page, 'backup-check-confirm').click();
    const toast = async () => ((await page.evaluate(() => (window as any).settings.toasts())) as string[]).find((t) => t.startsWith('Backed up'));
    await expect.poll(toast, { timeout: 60_000 }).toBeDefined();
    const counts = (await toast())!.match(/^Backed up (\d+) changes? and (\d+) files?$/);
    expect(counts, await toast()).not.toBeNull();
    expect(Number(counts![1])).toBeGreaterThan(0);
    expect(await testid(page, 'backup-error').count()).toBe(0);

    const other = await program.startAnother();
    const second = await openProbe(other.url);
    await testid(second, 'restore-start').click();
    await testid(second, 'backup-phrase').fill(words.join(' '));
    await testid(second, 'backup-phrase-submit').click();
    await expect.poll(() => testid(second, 'restore-documents').textContent().catch(() => null), { timeout: 60_000 }).toMatch(/^Documents restored, as of .+: \d+ added, \d+ already here\.$/);
    // With few files their outcome can come before the documents' answer;
    // either way it must reach the line.
    await expect
      .poll(() => testid(second, 'restore-files').textContent().catch(() => null), { timeout: 60_000 })
      .toMatch(/^Files: \d+ added, \d+ already here\.$/);
    expect(await testid(second, 'backup-error').count()).toBe(0);
    expect(await second.evaluate(() => (window as any).settings.discussions())).toContain(discussion);

    // The page's console reaches the log, its frames too (rpc and debug are on).
    expect(program.logLines().some((l) => l.includes('backup.setup') && l.includes('[redacted]'))).toBe(true);
    // A recovery word is an ordinary word too: a role value such as "member"
    // is one, so a single word standing alone proves nothing. A leak shows in
    // the shapes the words travel in: two of the phrase's words in a row, as
    // text or as a list, or a word paired with its position to be checked.
    const leaks = (line: string) =>
      words.some((w, i) => {
        const next = words[i + 1];
        return (
          (next !== undefined && (line.includes(`${w} ${next}`) || line.includes(`"${w}","${next}"`))) ||
          new RegExp(`\\[\\d+,"${w}"\\]`).test(line)
        );
      });
    for (const lines of [program.logLines(), other.logLines()]) expect(lines.filter(leaks)).toEqual([]);
  }, 180_000 * scale);
});
