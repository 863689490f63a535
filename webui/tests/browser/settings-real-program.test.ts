// The settings view against the real program, with an identity the setup
// tool grants: a discussion with two messages, made as the page's composers
// make them and then deleted, is listed in the trash with its messages, and
// restoring the discussion brings all three back at once; choosing Suomi is
// told to the backend, which takes it, and the view reads Finnish. Runs
// where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { startRealProgram, type RealProgram } from '../support/real-program';

const entry = join(dirname(fileURLToPath(import.meta.url)), 'fixtures/settings-probe.tsx');

describe('the settings view against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  /** The frames of the probe's connection, both ways, from its own frame log. */
  const frames: { out: boolean; frame: any }[] = [];
  const errors: string[] = [];

  beforeAll(async () => {
    const script = bundleScript(entry);
    program = await startRealProgram({ identity: 'Trash Tester' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript(() => localStorage.setItem('rpc', '1'));
    page = await context.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
      const out = m.text().startsWith('> rpc frame:');
      if (!out && !m.text().startsWith('< rpc frame:')) return;
      void m
        .args()[1]
        ?.jsonValue()
        .then((frame: any) => frames.push({ out, frame }))
        .catch(() => {});
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: 10_000 });
    await page.addScriptTag({ content: await script });
    expect(await page.evaluate(() => (window as any).settings.connect())).toBe(true);
    await page.evaluate(() => (window as any).settings.show());
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`#settings-root [data-testid="${id}"]`);

  it('lists a deleted discussion with its messages and restores all three at once', async () => {
    const discussion: string = await page.evaluate(() => (window as any).settings.addDiscussion('Trip'));
    const messages: string[] = [];
    for (const text of ['first', 'second']) messages.push(await page.evaluate(([d, t]) => (window as any).settings.addMessage(d, t), [discussion, text]));
    await page.evaluate((d) => (window as any).settings.delete(d), discussion);
    expect(await page.evaluate(() => (window as any).settings.discussions())).not.toContain(discussion);

    await testid('settings-trash').click();
    const rows = testid('trash-row');
    await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(3);
    const shown = await rows.evaluateAll((els) =>
      els.map((e) => [
        e.querySelector('[data-testid="trash-title"]')!.textContent,
        e.querySelector('[data-testid="trash-deleted"]')!.textContent,
        e.querySelector('[data-testid^="trash-restore-"]')!.getAttribute('data-testid'),
      ]),
    );
    expect(shown.map(([title]) => title).sort()).toEqual(['Trip', 'first', 'second']);
    expect(shown.map(([, deleted]) => deleted)).toEqual(['Deleted Just now', 'Deleted Just now', 'Deleted Just now']);
    expect(shown.map(([, , id]) => id).sort()).toEqual([discussion, ...messages].map((h) => `trash-restore-${h.slice(0, 8)}`).sort());

    await testid(`trash-restore-${discussion.slice(0, 8)}`).click();
    await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(0);
    expect(await testid('trash-error').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).settings.discussions())).toContain(discussion);
  });

  it('tells the backend when Suomi is chosen, which takes it, and reads Finnish', async () => {
    await testid('settings-general').click();
    await testid('language-select').selectOption('fi');
    await expect.poll(() => testid('settings-title').textContent()).toBe('Asetukset');
    const sent = () => frames.find(({ out, frame }) => out && frame?.op === 'locale.set' && frame.args?.[0] === 'fi')?.frame;
    await expect.poll(() => sent()?.id, { timeout: 30_000 }).toBeDefined();
    const id = sent().id;
    await expect.poll(() => frames.find(({ out, frame }) => !out && (frame?.ack === id || frame?.err === id))?.frame, { timeout: 30_000 }).toMatchObject({ ack: id });
    expect(errors.filter((e) => e.includes('locale.set'))).toEqual([]);
  });
});
