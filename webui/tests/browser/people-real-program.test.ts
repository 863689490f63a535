// Getting started and the People view against the real program, with an
// identity the setup tool grants, as a new user goes through the first
// steps: four open rows; a discussion made from the checklist marks its row
// done; a status saved in the profile editor marks that row done and shows
// under the identity on People, with this device and no contacts yet. Runs
// where the build has the programs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { startRealProgram, type RealProgram } from '../support/real-program';

describe('getting started and People against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const errors: string[] = [];

  beforeAll(async () => {
    program = await startRealProgram({ identity: 'People Tester' });
    browser = await launchChromium();
    page = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const openRows = () => page.locator('.getting-started-step:not([disabled])').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));

  it('shows a new user four open steps', async () => {
    // The checklist opens by itself for a new identity.
    await testid('getting-started-page').waitFor({ timeout: 30_000 });
    await expect
      .poll(openRows, { timeout: 30_000 })
      .toEqual(['getting-started-profile', 'getting-started-contacts', 'getting-started-hosts', 'getting-started-discussion']);
  });

  it('marks the discussion step done once "Trip" is made from it', async () => {
    await testid('getting-started-discussion').click();
    await testid('discussion-composer').waitFor();
    await testid('discussion-name-input').fill('Trip');
    await testid('discussion-submit-button').click();
    await testid('discussion-composer').waitFor({ state: 'detached', timeout: 30_000 });
    await expect.poll(() => testid('getting-started-discussion').isDisabled(), { timeout: 30_000 }).toBe(true);
  });

  it('saves a status in the profile editor, marks the step done, and People shows it with this device', async () => {
    await testid('getting-started-profile').click();
    await testid('profile-edit').waitFor();
    await expect.poll(() => testid('profile-save-button').isEnabled(), { timeout: 30_000 }).toBe(true);
    await testid('profile-status-input').fill('On holiday');
    await testid('profile-save-button').click();
    await testid('profile-edit').waitFor({ state: 'detached', timeout: 30_000 });
    await expect.poll(() => testid('getting-started-profile').isDisabled(), { timeout: 30_000 }).toBe(true);

    await testid('nav-people').click();
    const section = page.locator('[data-testid^="people-section-"]');
    await expect.poll(() => section.locator('[data-testid="identity-status"]').textContent(), { timeout: 30_000 }).toBe('On holiday');
    expect(await section.locator('[data-testid="identity-name"]').textContent()).toBe('People Tester');
    expect(await section.locator('[data-testid="host-dot"]').evaluateAll((els) => els.map((e) => e.getAttribute('title')))).toEqual([
      expect.stringMatching(/This device$/),
    ]);
    expect(await section.locator('.people-no-contacts p').textContent()).toBe('No contacts yet. Sorv can look for people nearby or in the directory.');
    expect(errors).toEqual([]);
  });
});
