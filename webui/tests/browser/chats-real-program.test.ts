// The Chats view against the real program, with an identity the setup tool
// grants, as one user goes through it: a discussion made in the composer is
// listed and opens, a Markdown message is sent, edited and deleted, the
// discussion is renamed from its menu, and in developer mode its swipe action
// opens the inspector on it, whose history and signatures come from the
// store and the core. Runs where the build has the programs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { startRealProgram, type RealProgram } from '../support/real-program';

describe('the Chats view against the real program', () => {
  let program: RealProgram;
  let browser: Browser;
  let page: Page;
  const errors: string[] = [];

  beforeAll(async () => {
    program = await startRealProgram({ identity: 'Chat Tester' });
    browser = await launchChromium();
    page = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await page.goto(program.url, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 60_000 });
    // A new identity with no contacts has getting-started steps, whose view
    // opens by itself once; the user goes back to Chats from there.
    await page.locator('[data-testid="nav-gettingStarted"]').waitFor({ timeout: 30_000 });
    await page.locator('[data-testid="nav-discussions"]').click();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.close();
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const detail = () => testid('discussion-page-main-content');
  const message = () => detail().locator('[data-msg]');
  /** The card of the discussion with that name; its test id ends in the full hash. */
  const card = (name: string) => page.locator('.discussion-card', { has: page.locator('.discussion-card-name', { hasText: new RegExp(`^${name}$`) }) });
  let hash = '';
  /** The text a reader gets: icons hidden from assistive technology left out. */
  const shownText = (at: Locator) =>
    at.evaluate((el) => {
      const copy = el.cloneNode(true) as Element;
      copy.querySelectorAll('[aria-hidden="true"]').forEach((e) => e.remove());
      return copy.textContent;
    });

  it('makes a discussion in the composer, lists it and opens it', async () => {
    await page.locator('[data-action="discussion.create"]').click();
    await testid('discussion-composer').waitFor();
    await testid('discussion-name-input').fill('Trip');
    await testid('discussion-submit-button').click();
    await card('Trip').waitFor({ timeout: 30_000 });
    hash = (await card('Trip').getAttribute('data-testid'))!.slice('discussion-card-'.length);
    expect(hash).toMatch(/^[0-9a-f]{64}$/);
    await card('Trip').locator('[data-testid="discussion-card-open"]').click();
    await expect.poll(() => shownText(detail().locator('[data-testid="discussion-detail-sub"]')), { timeout: 30_000 }).toBe('1 member · Shared with 1 member');
  });

  it('sends a Markdown message, edits it and deletes it', async () => {
    await testid('discussion-message-input').fill('hello **x**');
    await testid('discussion-send-button').click();
    await expect.poll(() => message().locator('strong').textContent(), { timeout: 30_000 }).toBe('x');
    expect(await message().count()).toBe(1);

    await message().locator('[data-testid="message-edit"]').click();
    expect(await testid('discussion-message-input').inputValue()).toBe('hello **x**');
    await testid('discussion-message-input').fill('hello **y**');
    await testid('discussion-send-button').click();
    await expect.poll(() => message().locator('strong').textContent(), { timeout: 30_000 }).toBe('y');
    expect(await message().count()).toBe(1);

    await message().locator('[data-testid="message-delete"]').click();
    await testid('confirm-confirm').click();
    await expect.poll(() => message().count(), { timeout: 30_000 }).toBe(0);
  });

  it('renames the discussion from its menu', async () => {
    await detail().locator('[data-action="discussion.menu"]').click();
    await page.locator('[data-action="discussion.edit"]').click();
    await testid('discussion-composer').waitFor();
    expect(await testid('discussion-name-input').inputValue()).toBe('Trip');
    await testid('discussion-name-input').fill('Trip 2');
    await testid('discussion-submit-button').click();
    await card('Trip 2').waitFor({ timeout: 30_000 });
    expect(await card('Trip 2').getAttribute('data-testid')).toBe(`discussion-card-${hash}`);
  });

  it('opens the inspector from the swipe action in developer mode: its history and its verified signatures', async () => {
    await testid('nav-settings').click();
    await testid('settings-general').click();
    await testid('dev-mode-toggle').check();
    await testid('nav-discussions').click();
    const row = page.locator('.swipe-row', { has: card('Trip 2') });
    const content = row.locator('.swipe-row-content');
    await content.waitFor({ timeout: 30_000 });
    const box = (await content.boundingBox())!;
    // A quick pull to the left opens the row however short it is.
    await page.mouse.move(box.x + box.width - 10, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 150, box.y + box.height / 2, { steps: 3 });
    await page.mouse.up();
    await expect.poll(() => row.getAttribute('data-open')).toBe('true');
    await testid(`discussion-inspect-${hash.slice(0, 8)}`).click();

    await testid('inspector').waitFor({ timeout: 30_000 });
    await testid('inspector-tab-history').click();
    await expect.poll(() => page.locator('[data-testid="inspector-edit-summary"]').allTextContents(), { timeout: 30_000 }).toEqual(['set name']);
    expect(await page.locator('[data-testid="inspector-created"] summary').textContent()).toMatch(/^created /);
    await expect.poll(() => testid('inspector-tab-signatures').locator('.inspector-tab-label').textContent(), { timeout: 30_000 }).toBe('Signed');
    expect(errors).toEqual([]);
  });
});
