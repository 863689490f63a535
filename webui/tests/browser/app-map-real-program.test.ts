// The app map against the real program, with an identity the setup tool
// grants and the developer mode on: the settings' App map section reads the
// map the program embeds and lists the shell and every view as roots, the
// settings view with the controls of its sections. Runs where the build
// has the programs.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { bundleScript } from '../support/probe';
import { startRealProgram, type RealProgram } from '../support/real-program';

const here = dirname(fileURLToPath(import.meta.url));
const entry = join(here, 'fixtures/settings-probe.tsx');
const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));

/** The view ids of VIEWS, as the page's root module writes them, in the map's order (by id). */
function viewIds(): string[] {
  const app = readFileSync(join(here, '../../src/app.tsx'), 'utf8');
  const table = /export const VIEWS[^{]*{([^}]*)}/.exec(app)![1];
  return [...table.matchAll(/^\s*'?([\w-]+)'?:/gm)].map((m) => m[1]).sort();
}

describe('the app map against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    const script = bundleScript(entry);
    program = await startRealProgram({ identity: 'Map Reader' });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.addInitScript(() => localStorage.setItem('quorin.devMode', '1'));
    page = await context.newPage();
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

  it('lists the shell and every view as roots, the settings with the controls of its sections', async () => {
    await testid('settings-app-map').click();
    await testid('app-map-intro').waitFor({ timeout: 30_000 * scale });
    const roots = await testid('app-map-roots').evaluate((el) => [...el.children].map((c) => c.getAttribute('data-testid')!.slice('app-map-node-'.length)));
    const views = viewIds();
    expect(roots.slice(0, 1 + views.length)).toEqual(['shell', ...views.map((v) => `view:${v}`)]);

    await testid('app-map-expand-all').check();
    const settings = testid('app-map-node-view:settings');
    const chips = await settings.evaluate((el) =>
      [...el.querySelectorAll('[data-testid="app-map-chip"] .app-map-chip-text')]
        .filter((c) => c.closest('[data-testid^="app-map-node-"]') === el && !c.closest('[data-testid^="app-map-layer-actions-"]'))
        .map((c) => c.textContent),
    );
    for (const control of ['#language-select', '#dev-mode-toggle', '#settings-show-getting-started', '#backup-check-confirm', '#trash-bin', '#settings-${s.id}']) {
      expect(chips, control).toContain(control);
    }
  });
});
