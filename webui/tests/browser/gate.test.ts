// The gate page and the sandbox request dialog in Chromium against the fake
// backend: the three loads and their failures, the cards of rules, revoking,
// recordings and their summaries; the dialog's countdown (browser clock
// controlled), its answers, and the shell opening it for "gate.ask".
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { startingBackend, type Call, type FakeBackend } from '../support/fake-backend';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const me = { uid: bytes(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const IMA = 'digest:ima:0a1b2c3d4e';
const LONG = 'abcdefghijklmnopqrstuvwxyz0123';
const RULES = [
  { subject: IMA, resource: 'net:/tcp/443', verdict: 'allow' },
  { subject: LONG, resource: '/etc/hosts', verdict: 'deny' },
  { subject: IMA, resource: '/etc/hosts', verdict: 'deny' },
  { subject: IMA, resource: 'net:/udp/53', verdict: 'allow' },
];
const GATE_LOADS = ['gate.ping', 'gate.rules.list', 'gate.records.list'];

function backend(identities: unknown[] = [me]): FakeBackend {
  return startingBackend(identities).answer('admin.request', null);
}

const browser = useHarnessBrowser();

async function open(fake: FakeBackend, options: { clock?: boolean; layout?: boolean } = {}): Promise<Page> {
  const { page } = await browser.open(fake, { context: { viewport: { width: 1200, height: 800 } }, ...options });
  return page;
}

const ops = (fake: FakeBackend, op: string) => fake.frames.filter((f) => f.op === op);
const testid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`);
const setView = (page: Page, view: string) => page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
const modalDepth = (page: Page) => page.evaluate(() => (window as any).harness.modalDepth());

/** The error dialogs' texts, each dismissed in turn, until `count` have shown. */
async function errorDialogs(page: Page, count: number): Promise<string[]> {
  const seen: string[] = [];
  const errors = () => page.evaluate(() => (window as any).harness.toast().items.filter((t: any) => t.type === 'error').map((t: any) => t.id));
  while (seen.length < count) {
    await testid(page, 'toast-error-dialog').waitFor({ timeout: 10_000 });
    const [shown] = await errors();
    seen.push((await testid(page, 'toast-error-message').textContent())!);
    await testid(page, 'toast-error-dismiss').click();
    await expect.poll(async () => (await errors()).includes(shown)).toBe(false);
  }
  return seen;
}

describe('the gate page', () => {
  it('shows the daemon banner, two error dialogs and "Apps (0)" with "…" when nothing answers; refresh sends all three again', async () => {
    const fake = backend();
    const page = await open(fake);
    await setView(page, 'gate');
    await expect.poll(() => testid(page, 'gate-daemon-error').textContent(), { timeout: 10_000 }).toContain('No method found: gate.ping');
    expect(await testid(page, 'gate-daemon-error').textContent()).toContain('The gatekeeper daemon is not running. Start it with:');
    expect(await errorDialogs(page, 2)).toEqual([
      'Could not load sandbox rules: No method found: gate.rules.list',
      'Could not load recordings: No method found: gate.records.list',
    ]);
    expect(await testid(page, 'gate-apps-title').textContent()).toBe('Apps (0)');
    expect(await testid(page, 'gate-rules-loading').textContent()).toBe('…');
    expect(await testid(page, 'gate-records-empty').textContent()).toBe('No recordings yet.');
    expect(await testid(page, 'gate-daemon-version').count()).toBe(0);
    await testid(page, 'gate-refresh').click();
    await fake.until(() => GATE_LOADS.every((op) => ops(fake, op).length === 2));
    expect(await errorDialogs(page, 2)).toHaveLength(2);
    await page.context().close();
  });

  it('sends the three loads together, groups the rules by program and opens a card on its toggle', async () => {
    const fake = backend();
    const held: Call[] = [];
    for (const op of GATE_LOADS) fake.method(op, (call) => void held.push(call));
    const page = await open(fake);
    await setView(page, 'gate');
    // All three are out before any is answered.
    await fake.until(() => held.length === 3);
    expect(held.map((c) => c.op)).toEqual(GATE_LOADS);
    held[0].ack({ version: '1.2' });
    held[1].ack(RULES);
    held[2].ack(['morning']);
    await expect.poll(() => testid(page, 'gate-apps-title').textContent()).toBe('Apps (2)');
    expect(await testid(page, 'gate-daemon-version').textContent()).toBe('Gatekeeper daemon 1.2');
    expect(await testid(page, 'gate-daemon-error').count()).toBe(0);
    expect(await testid(page, 'gate-app-subject').allTextContents()).toEqual(['ima:0a1b2c…', 'abcdefghijklmnopqrstuvwx…']);
    const first = testid(page, 'gate-app').first();
    expect(await first.locator('[data-testid="gate-app-kind"]').allTextContents()).toEqual(['net 2', 'file 1']);
    expect(await testid(page, 'gate-app-grants').allTextContents()).toEqual(['3 grants', '1 grant']);
    expect(await testid(page, 'gate-rule').count()).toBe(0);
    await first.locator('[data-testid="gate-app-toggle"]').click();
    expect(await first.locator('[data-testid="gate-rule-path"]').allTextContents()).toEqual(['/tcp/443', '/etc/hosts', '/udp/53']);
    expect(await first.locator('[data-testid="gate-rule-path"]').evaluateAll((els) => els.map((e) => e.className))).toEqual([
      'gate-allowed',
      'gate-denied',
      'gate-allowed',
    ]);
    expect(await testid(page, 'gate-rule').count()).toBe(3);
    await first.locator('[data-testid="gate-app-toggle"]').click();
    expect(await testid(page, 'gate-rule').count()).toBe(0);
    await page.context().close();
  });

  it('revokes only on yes, then loads again; a refused revoke says so', async () => {
    const fake = backend().answer('gate.ping', { version: '1' }).answer('gate.rules.list', RULES).answer('gate.records.list', []);
    let refuse = false;
    fake.method('gate.rules.revoke', (call) => (refuse ? call.err(500, 'busy') : call.ack(null)));
    const page = await open(fake);
    await setView(page, 'gate');
    await testid(page, 'gate-app-toggle').first().click();
    const revokeFirst = async (answer: 'confirm-cancel' | 'confirm-confirm') => {
      await testid(page, 'gate-rule-revoke').first().click();
      const asked = [await page.locator('[data-testid="confirm-dialog"] h2').textContent(), await page.locator('[data-testid="confirm-dialog"] p').textContent()];
      await testid(page, answer).click();
      return asked;
    };
    expect(await revokeFirst('confirm-cancel')).toEqual(['Revoke grant', 'Revoke ima:0a1b2c… → /tcp/443?']);
    await revokeFirst('confirm-confirm');
    await fake.until(() => ops(fake, 'gate.rules.list').length === 2);
    expect(ops(fake, 'gate.rules.revoke').map((f) => f.args)).toEqual([[{ subject: IMA, resource: 'net:/tcp/443' }]]);
    await fake.until(() => GATE_LOADS.every((op) => ops(fake, op).length === 2));
    refuse = true;
    await revokeFirst('confirm-confirm');
    expect(await errorDialogs(page, 1)).toEqual(['Could not revoke: busy']);
    expect(ops(fake, 'gate.rules.list')).toHaveLength(2);
    await page.context().close();
  });

  it('shows the chosen recording\'s summary, or its error', async () => {
    const fake = backend().answer('gate.ping', { version: '1' }).answer('gate.rules.list', []).answer('gate.records.list', ['morning', 'broken']);
    fake.method('gate.records.summary', (call) => {
      const [name] = call.args as string[];
      if (name === 'broken') call.err(500, 'no such recording');
      else call.ack({ events: 12, programs: 3, questions_after_baseline: 1, gates: { net: 7, file: 5 } });
    });
    const page = await open(fake);
    await setView(page, 'gate');
    await expect.poll(() => testid(page, 'gate-rules-empty').textContent()).toBe('No rules yet — train an app to get started.');
    await testid(page, 'gate-record').first().click();
    await expect.poll(() => testid(page, 'gate-summary').locator('li').allTextContents()).toEqual([
      'events: 12',
      'programs: 3',
      'questions: 1',
      'net: 7',
      'file: 5',
    ]);
    expect(ops(fake, 'gate.records.summary').map((f) => f.args)).toEqual([['morning']]);
    await testid(page, 'gate-record').nth(1).click();
    await expect.poll(() => testid(page, 'gate-summary-error').textContent()).toBe('no such recording');
    expect(await testid(page, 'gate-summary').count()).toBe(0);
    await page.context().close();
  });
});

describe('the sandbox request dialog', () => {
  const ask = (expires: number) => ({ id: 7, comm: 'curl', subject: IMA, gate: 'net', resource: 'net:/tcp/443', expires_in_secs: expires });
  const disabled = (page: Page) =>
    Promise.all(['gate-ask-once', 'gate-ask-always', 'gate-ask-deny'].map((id) => testid(page, id).isDisabled()));

  it('counts down every second; once expired only "Deny" stays enabled', async () => {
    const page = await open(backend(), { clock: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate((a) => (window as any).harness.openGateAsk(a), ask(3));
    const remaining = testid(page, 'gate-ask-remaining');
    expect(await remaining.textContent()).toBe('Expires in 3s');
    expect(await testid(page, 'gate-ask-program').textContent()).toBe('curl');
    expect(await testid(page, 'gate-ask-identity').textContent()).toBe('ima:0a1b2c…');
    expect(await testid(page, 'gate-ask-wants').textContent()).toBe('net net:/tcp/443');
    await page.clock.runFor(1000);
    await expect.poll(() => remaining.textContent()).toBe('Expires in 2s');
    expect(await disabled(page)).toEqual([false, false, false]);
    await page.clock.runFor(2000);
    await expect.poll(() => remaining.textContent()).toBe('This request expired and was denied.');
    expect(await disabled(page)).toEqual([true, true, false]);
    await page.context().close();
  });

  it('disables every button while an answer is out, shows a failure and lets the user answer again, and closes on success', async () => {
    const fake = backend();
    const held: Call[] = [];
    fake.method('gate.ask.answer', (call) => void held.push(call));
    const page = await open(fake);
    await page.evaluate(() => (window as any).harness.openModal('nested'));
    await page.evaluate((a) => (window as any).harness.openGateAsk(a), ask(600));
    await testid(page, 'gate-ask-once').click();
    await fake.until(() => held.length === 1);
    expect(await disabled(page)).toEqual([true, true, true]);
    expect(held[0].args).toEqual([{ id: 7, answer: 'once' }]);
    held[0].err(500, 'the daemon went away');
    await expect.poll(() => testid(page, 'gate-ask-error').textContent()).toBe('the daemon went away');
    expect(await disabled(page)).toEqual([false, false, false]);
    await testid(page, 'gate-ask-deny').click();
    await fake.until(() => held.length === 2);
    expect(held[1].args).toEqual([{ id: 7, answer: 'deny' }]);
    held[1].ack(null);
    // The close empties the whole stack, the dialog below it too.
    await expect.poll(() => modalDepth(page)).toBe(0);
    await page.context().close();
  });

  it('opens for a "gate.ask" signal over any view with the gate feature off, and not on the splash', async () => {
    const fake = backend().answer('gate.ask.answer', null);
    const page = await open(fake);
    expect(await page.evaluate(() => localStorage.getItem('quorin.feature.gate'))).toBeNull();
    await setView(page, 'people');
    await page.evaluate(() => (window as any).harness.openModal('nested'));
    fake.emit('gate.ask', ask(600));
    await testid(page, 'gate-ask-dialog').waitFor({ timeout: 10_000 });
    expect(await modalDepth(page)).toBe(2);
    await testid(page, 'gate-ask-always').click();
    await expect.poll(() => modalDepth(page)).toBe(0);
    expect(ops(fake, 'gate.ask.answer').map((f) => f.args)).toEqual([[{ id: 7, answer: 'always' }]]);
    await page.context().close();

    const waiting = backend([]);
    const splash = await open(waiting, { layout: false });
    await expect.poll(() => splash.evaluate(() => (window as any).harness.main.getState().ready), { timeout: 20_000 }).toBe(true);
    await testid(splash, 'splash').waitFor();
    waiting.emit('gate.ask', ask(600));
    // Signals are handled in order: once the later one is in, the ask was seen.
    waiting.emit('document.changed');
    await expect.poll(() => splash.evaluate(() => (window as any).harness.main.getState().document.lastUpdate)).toBeGreaterThan(0);
    expect(await testid(splash, 'gate-ask-dialog').count()).toBe(0);
    expect(await modalDepth(splash)).toBe(0);
    await splash.context().close();
  });
});
