// The settings view against the real program, with an identity the setup
// tool grants: a discussion with two messages, made as the page's composers
// make them and then deleted, is listed in the trash with its messages, and
// restoring the discussion brings all three back at once; choosing Suomi is
// told to the backend, which takes it, and the view reads Finnish. Runs
// where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { SETTINGS_PROBE, showSettingsProbe, useSession } from '../support/browser-setup';
import { startRealProgram } from '../support/real-program';


describe('the settings view against the real program', () => {
  let page: Page;
  /** The frames of the probe's connection, both ways, from its own frame log. */
  const frames: { out: boolean; frame: any }[] = [];
  const errors: string[] = [];

  useSession(() => startRealProgram({ identity: 'Trash Tester' }), {
    context: { viewport: { width: 1200, height: 800 } },
    stored: { rpc: '1' },
    consoleErrors: errors,
    listen: (p) =>
      p.on('console', (m) => {
        const out = m.text().startsWith('> rpc frame:');
        if (!out && !m.text().startsWith('< rpc frame:')) return;
        void m
          .args()[1]
          ?.jsonValue()
          .then((frame: any) => frames.push({ out, frame }))
          .catch(() => {});
      }),
    load: { script: SETTINGS_PROBE },
  }, async (session) => {
    ({ page } = session);
    await showSettingsProbe(page);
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
