// The gate page against the real program, which answers none of the gate's
// methods: with an identity granted by the setup tool and the gate feature
// on, the page shows the daemon banner with the unknown-method text, one
// error dialog per failed load, and the Apps heading with nothing loaded;
// refresh sends all three loads again. Runs where the build has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { startRealProgram, type RealProgram } from '../support/real-program';

const GATE_LOADS = ['gate.ping', 'gate.rules.list', 'gate.records.list'];

describe('the gate page against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  /** The methods of the frames the page sent, from its own frame log. */
  const sent: string[] = [];

  beforeAll(async () => {
    program = await startRealProgram({ identity: 'Gate Tester' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript(() => {
      localStorage.setItem('quorin.feature.gate', '1');
      localStorage.setItem('rpc', '1');
    });
    page = await context.newPage();
    page.on('console', (m) => {
      if (!m.text().startsWith('> rpc frame:')) return;
      void m
        .args()[1]
        ?.jsonValue()
        .then((frame: any) => {
          if (typeof frame?.op === 'string') sent.push(frame.op);
        })
        .catch(() => {});
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);

  async function errorDialogs(count: number): Promise<string[]> {
    const seen: string[] = [];
    while (seen.length < count) {
      await testid('toast-error-dialog').waitFor({ timeout: 30_000 });
      const message = testid('toast-error-message');
      const text = (await message.textContent())!;
      seen.push(text);
      await testid('toast-error-dismiss').click();
      // The next dialog, if any, replaces this one in place.
      await expect.poll(async () => (await message.count()) === 0 || (await message.textContent()) !== text, { timeout: 30_000 }).toBe(true);
    }
    return seen;
  }

  // The backend may answer the two loads in either order; each dialog
  // follows its own answer.
  const BOTH = ['Could not load recordings: No method found: gate.records.list', 'Could not load sandbox rules: No method found: gate.rules.list'];

  it('shows the unknown-method failures as the page says them, and refresh sends the three loads again', async () => {
    await testid('nav-gate').click();
    await expect.poll(() => testid('gate-daemon-error').textContent(), { timeout: 30_000 }).toContain('No method found: gate.ping');
    expect((await errorDialogs(2)).sort()).toEqual(BOTH);
    expect(await testid('gate-apps-title').textContent()).toBe('Apps (0)');
    expect(await testid('gate-rules-loading').textContent()).toBe('…');
    const before = sent.filter((op) => GATE_LOADS.includes(op)).length;
    expect(before).toBe(3);
    await testid('gate-refresh').click();
    expect((await errorDialogs(2)).sort()).toEqual(BOTH);
    await expect.poll(() => GATE_LOADS.map((op) => sent.filter((s) => s === op).length)).toEqual([2, 2, 2]);
  });
});
