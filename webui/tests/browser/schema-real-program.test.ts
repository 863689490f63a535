// The schema explorer against the real program, with an identity the setup
// tool grants and developer mode on: the discussions made through the page
// are listed newest first; one made in the form with a member appears with
// the type's rules, its member history and the user's allowed actions, and
// purging it removes it from the list. Runs where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { startRealProgram, type RealProgram } from '../support/real-program';

const entry = join(dirname(fileURLToPath(import.meta.url)), 'fixtures/schema-probe.tsx');
const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));
const wait = { timeout: 15_000 * scale };

describe('the schema explorer against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const saved: string[] = [];

  beforeAll(async () => {
    const script = bundleScript(entry);
    program = await startRealProgram({ identity: 'Schema Tester' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    page = await context.newPage();
    page.on('console', (m) => {
      if (m.text().startsWith('Document saved:')) saved.push(m.text().split(' ').at(-1)!);
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.waitForFunction(() => 'webshell' in window, undefined, wait);
    await page.addScriptTag({ content: await script });
    expect(await page.evaluate(() => (window as any).schemaProbe.connect())).toBe(true);
    await page.evaluate(() => (window as any).schemaProbe.show());
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`#settings-root [data-testid="${id}"]`);
  const probe = (fn: string, ...args: unknown[]) => page.evaluate(([f, a]) => (window as any).schemaProbe[f as string](...(a as unknown[])), [fn, args] as const);
  const treeNames = () => page.locator('#settings-root [data-testid="document-tree-discussion"] > .document-tree-node .document-tree-open').allTextContents();

  it('lists the discussions made through the page, newest first', async () => {
    const older: string = await probe('addDiscussion', 'Older');
    const newer: string = await probe('addDiscussion', 'Newer');
    await testid('settings-schema').click();
    await testid('schema-type-discussion').click(wait);
    await testid('schema-explore').waitFor(wait);
    await expect.poll(treeNames, wait).toEqual([`Newer discussion · ${newer.slice(0, 12)} `, `Older discussion · ${older.slice(0, 12)} `]);
  });

  it('creates a discussion in the form that carries the rules, its member history and the allowed actions, and purges it', async () => {
    await testid('schema-tab-edit').click();
    await testid('schema-form-name').fill('Made in the form', wait);
    await testid('schema-form-members-add').click();
    await testid('schema-form-members.0.userId').selectOption(await probe('ownHex'));
    await testid('schema-form-members.0.role').selectOption('admin');
    await testid('schema-form-submit').click();
    await expect.poll(() => saved.length, wait).toBe(1);
    await expect.poll(() => testid('schema-form-error').count()).toBe(0);
    const made = saved[0];
    const { stored, declared } = await probe('rulesOf', made);
    expect(stored).toEqual(declared);

    await testid('schema-tab-temporal').click();
    await testid(`schema-doc-pick-${made.slice(0, 8)}`).click(wait);
    const row = testid('temporal-row-discussion_members-0');
    await row.waitFor(wait);
    expect(await testid('temporal-row-discussion_members-1').count()).toBe(0);
    const own: string = await probe('ownShown');
    const text = await row.textContent();
    expect(text).toMatch(new RegExp(`^${own} active.*Added .+ by ${own}$`));

    await testid('schema-tab-actions').click();
    await testid(`schema-doc-pick-${made.slice(0, 8)}`).click(wait);
    await expect.poll(() => testid('schema-allowed').textContent(), wait).toMatch(/^Allowed \([1-9]\d*\)✓ /);

    await testid(`schema-doc-purge-${made.slice(0, 8)}`).click();
    await expect.poll(() => probe('confirm', true), wait).toBe(true);
    await expect.poll(() => testid(`schema-doc-${made.slice(0, 8)}`).count(), wait).toBe(0);
    await testid('schema-tab-explore').click();
    // The tree is empty while the tab loads it: wait for the listing itself,
    // not only for the purged discussion's absence, which an empty tree shows too.
    const listed = async () => {
      const names = await treeNames();
      return { others: names.length >= 2, purgedShown: names.some((n) => n.includes(made.slice(0, 12))) };
    };
    await expect.poll(listed, wait).toEqual({ others: true, purgedShown: false });
  });
});
