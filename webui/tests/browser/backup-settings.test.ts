// The Backup, Storage and Devices sections in Chromium against the fake
// backend, the browser clock fixed at noon on 5 March 2024: new and known
// recovery words, backups to a file and to a contact with their progress,
// the backups kept at contacts, restores and their outcome; lending storage
// to contacts; the user's devices. A Linux desktop agent, then an Android one.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { ConsoleMessage, Page } from 'playwright-core';
import { signedInBackend, type Call, type FakeBackend } from '../support/fake-backend';
import { openHarness } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hexOf = (v: unknown) => Buffer.from(v as Uint8Array).toString('hex');
const ME = 1;
const BOB = 2;
const CAROL = 3;
const DAVE = 4;
const me = { uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const bob = { uid: bytes(BOB), name: 'Bob' };
const carol = { uid: bytes(CAROL), name: 'Carol' };
const dave = { uid: bytes(DAVE), name: 'Dave' };
const GIB = 1024 * 1024 * 1024;
const NOW = new Date(2024, 2, 5, 12, 0, 0).getTime();
const WORDS = ['absorb', 'cat', 'window', 'garden', 'yellow', 'bridge', 'honey', 'marble', 'planet', 'silver', 'tunnel', 'violin'];
const PATH = '/home/me/Quorin-2024-03-05.sbk';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36';

function backend(): FakeBackend {
  return signedInBackend([me, bob, carol, dave])
    .answer('storage.lenders', [])
    .answer('backup.list', [])
    .answer('lending.list', [])
    .answer('appState.hosts', [])
    .answer('trash.list', [])
    .answer('document.get', null);
}

const testid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`);
const ops = (fake: FakeBackend, op: string) => fake.frames.filter((f) => f.op === op);
const harness = (page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const);
const setView = (page: Page, view: string) => page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
const toasts = (page: Page) => page.evaluate(() => (window as any).harness.toast().items.map((i: { message: string }) => i.message));
const dismissToasts = (page: Page) =>
  page.evaluate(() => {
    const toast = (window as any).harness.toast();
    for (const i of toast.items) toast.dismiss(i.id);
  });
const localDate = (page: Page, ms: number) => page.evaluate((t) => new Date(t).toLocaleString('en'), ms);
const picks = (fake: FakeBackend, cmd: string) => fake.invocations.filter((i) => i.cmd === cmd);

async function start(fake: FakeBackend, options: { userAgent?: string } = {}) {
  const opened = await openHarness(fake, { viewport: { width: 1200, height: 800 }, ...options });
  const { page } = opened;
  // The checklist opens itself once for a new identity; the tests choose the view after it.
  await page.waitForFunction(() => (window as any).harness.state().view === 'getting-started', undefined, { timeout: 20_000 });
  await page.clock.setFixedTime(NOW);
  await harness(page, 'setFeature', 'backup', true);
  await setView(page, 'settings');
  return opened;
}

/** Opens the section afresh: leaving a section drops its state. */
async function openSection(page: Page, id: 'backup' | 'storage' | 'devices') {
  await testid(page, 'settings-general').click();
  await testid(page, 'settings-detail-general').waitFor();
  await testid(page, `settings-${id}`).click();
  await testid(page, { backup: 'backup-settings', storage: 'lending-settings', devices: 'devices-settings' }[id]).waitFor();
}

describe('backups on a Linux desktop', () => {
  let fake: FakeBackend;
  let page: Page;
  let close: () => Promise<void>;

  beforeAll(async () => {
    fake = backend();
    ({ page, close } = await start(fake));
  });

  afterAll(async () => {
    await close?.();
  });

  beforeEach(async () => {
    fake.answer('storage.lenders', []).answer('backup.list', []);
    fake.commands.set('backup_pick_save', () => PATH);
    fake.commands.set('backup_pick_open', () => null);
    await page.evaluate(() => localStorage.removeItem('quorin.backup.last'));
    await dismissToasts(page);
  });

  /** Answers `backup.setup` with new words and starts a backup to a file. */
  async function showWords() {
    fake.answer('backup.setup', { words: WORDS });
    await openSection(page, 'backup');
    await testid(page, 'backup-start').click();
    await testid(page, 'backup-words').waitFor();
  }

  /** The positions (0-based) the check asks for. */
  const asked = () =>
    page
      .locator('[data-testid^="backup-check-word-"]')
      .evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-testid')!.slice('backup-check-word-'.length)) - 1));

  describe('the recovery words', () => {
    it('backs up at once when the key exists, to the dated name; a cancelled dialog sends and shows nothing', async () => {
      fake.answer('backup.setup', { ready: true });
      fake.answer('backup.export', { ds: 0, files: 0, fileBytes: 0 });
      await openSection(page, 'backup');
      const exports = ops(fake, 'backup.export').length;
      await testid(page, 'backup-start').click();
      await expect.poll(() => ops(fake, 'backup.export').length).toBe(exports + 1);
      expect(picks(fake, 'backup_pick_save').at(-1)!.args).toEqual({ name: 'Quorin-2024-03-05.sbk' });
      expect(ops(fake, 'backup.export').at(-1)!.args).toEqual([PATH]);
      expect(await testid(page, 'backup-words').count()).toBe(0);

      await expect.poll(() => toasts(page)).toEqual(['Backed up 0 changes and 0 files']);
      await dismissToasts(page);
      fake.commands.set('backup_pick_save', () => null);
      await testid(page, 'backup-start').click();
      await expect.poll(() => testid(page, 'backup-start').isEnabled()).toBe(true);
      expect(await toasts(page)).toEqual([]);
      expect(await testid(page, 'backup-error').count()).toBe(0);
      // The dialogs answer in order: once the next start's export arrives, the cancelled one sent nothing.
      fake.commands.set('backup_pick_save', () => PATH);
      await page.evaluate(() => localStorage.removeItem('quorin.backup.last'));
      await testid(page, 'backup-start').click();
      await expect.poll(() => ops(fake, 'backup.export').length).toBe(exports + 2);
      expect(picks(fake, 'backup_pick_save').length).toBe(3);
      // Ended (its time stored) before the next case starts.
      await expect.poll(() => page.evaluate(() => localStorage.getItem('quorin.backup.last'))).toBe(String(NOW));
    });

    it('shows twelve numbered words, then three to type back; cancel goes back and the next start shows the same words', async () => {
      await showWords();
      const list = testid(page, 'backup-words').locator('ol li');
      expect(await list.allTextContents()).toEqual(WORDS);
      expect(await page.evaluate(() => document.querySelector('[data-testid="backup-words"] ol')!.tagName)).toBe('OL');
      await testid(page, 'backup-words-done').click();
      await testid(page, 'backup-check').waitFor();
      const positions = await asked();
      expect(positions).toHaveLength(3);
      expect(new Set(positions).size).toBe(3);
      expect(await page.locator('[data-testid="backup-check"] label span').allTextContents()).toEqual(positions.map((p) => `${p + 1}.`));
      await testid(page, 'backup-check-back').click();
      await testid(page, 'backup-words-cancel').click();
      await testid(page, 'backup-start').waitFor();
      expect(await testid(page, 'backup-words').count()).toBe(0);
      await testid(page, 'backup-start').click();
      await testid(page, 'backup-words').waitFor();
      expect(await list.allTextContents()).toEqual(WORDS);
    });

    it('after "Check all 12" asks for all twelve words before confirming', async () => {
      await showWords();
      await testid(page, 'backup-words-done').click();
      await testid(page, 'backup-check-all').click();
      await expect.poll(asked).toEqual(WORDS.map((_, i) => i));
      expect(await testid(page, 'backup-check-all').count()).toBe(0);
      const confirm = testid(page, 'backup-check-confirm');
      for (let i = 0; i < 11; i++) await testid(page, `backup-check-word-${i + 1}`).fill(WORDS[i]);
      expect(await confirm.isDisabled()).toBe(true);
      await testid(page, 'backup-check-word-12').fill('viol');
      expect(await testid(page, 'backup-check-word-12').getAttribute('data-ok')).toBe('true');
      expect(await confirm.isEnabled()).toBe(true);
    });

    it('sends the typed words as typed, shows a mismatch and stays, and backs up once they are confirmed', async () => {
      const answers: ((call: Call) => void)[] = [(call) => call.err(400, 'word 2 does not match'), (call) => call.err(409, ''), (call) => call.ack({ ready: true })];
      fake.method('backup.confirm', (call) => answers.shift()!(call));
      fake.answer('backup.export', { ds: 1, files: 0, fileBytes: 0 });
      await showWords();
      await testid(page, 'backup-words-done').click();
      const positions = await asked();
      // Capitals and spaces around one, the first four letters (or the whole short word) of the others.
      const typed = positions.map((p, i) => (i === 0 ? `  ${WORDS[p].toUpperCase()} ` : WORDS[p].slice(0, 4)));
      for (const [i, p] of positions.entries()) await testid(page, `backup-check-word-${p + 1}`).fill(typed[i]);
      const confirms = ops(fake, 'backup.confirm').length;
      for (const shown of ['word 2 does not match', 'Those words do not match']) {
        await testid(page, 'backup-check-confirm').click();
        await expect.poll(() => testid(page, 'backup-error').textContent()).toBe(shown);
        expect(await testid(page, 'backup-check').count()).toBe(1);
      }
      expect(ops(fake, 'backup.confirm')[confirms].args).toEqual([positions.map((p, i) => [p, typed[i]])]);
      const saves = picks(fake, 'backup_pick_save').length;
      await testid(page, 'backup-check-confirm').click();
      await expect.poll(() => picks(fake, 'backup_pick_save').length).toBe(saves + 1);
      await expect.poll(() => toasts(page)).toEqual(['Backed up 1 change and 0 files']);
      expect(await testid(page, 'backup-error').count()).toBe(0);
      expect(await testid(page, 'backup-check').count()).toBe(0);
    });

    it('takes the words the app already has: twelve of them, sent as typed', async () => {
      fake.answer('backup.setup', { needWords: true });
      fake.method('backup.words', (call) => call.err(400, ''));
      await openSection(page, 'backup');
      await testid(page, 'backup-start').click();
      const entry = testid(page, 'backup-enter-words');
      await entry.waitFor();
      expect(await entry.locator('p').first().textContent()).toBe('This app already has recovery words. Enter them once; they will open your backups too.');
      const phrase = testid(page, 'backup-phrase');
      const submit = testid(page, 'backup-phrase-submit');
      expect(await submit.textContent()).toBe('Continue');
      const cases: [string, string, boolean][] = [
        [WORDS.slice(0, 11).join(' '), '11 / 12 words', false],
        [[...WORDS, 'extra'].join(' '), '13 / 12 words', false],
        [`  ${WORDS.slice(0, 6).join('   ')}\n${WORDS.slice(6).join(' \t ')}  `, '12 / 12 words', true],
      ];
      for (const [text, shown, enabled] of cases) {
        await phrase.fill(text);
        expect(await testid(page, 'backup-phrase-count').textContent()).toBe(shown);
        expect(await submit.isEnabled()).toBe(enabled);
      }
      await submit.click();
      await expect.poll(() => testid(page, 'backup-error').textContent()).toBe('Those words do not open this app');
      expect(ops(fake, 'backup.words').at(-1)!.args).toEqual([cases[2][0]]);
      expect(await phrase.inputValue()).toBe(cases[2][0]);
    });

    it('keeps the words out of the console, with every frame logged, and out of storage', async () => {
      // Every argument in full, not the console's short preview of objects.
      const logged: Promise<string>[] = [];
      const listen = (m: ConsoleMessage) =>
        void logged.push(Promise.all(m.args().map((a) => a.jsonValue().catch(() => String(a)))).then((values) => JSON.stringify(values)));
      page.on('console', listen);
      await page.evaluate(() => {
        localStorage.setItem('rpc', '1');
        localStorage.setItem('debug', '1');
      });
      try {
        fake.answer('backup.confirm', { ready: true });
        fake.answer('backup.words', { ready: true });
        fake.answer('backup.export', { ds: 0, files: 0, fileBytes: 0 });
        await showWords();
        await testid(page, 'backup-words-done').click();
        await testid(page, 'backup-check-all').click();
        for (const [i, w] of WORDS.entries()) await testid(page, `backup-check-word-${i + 1}`).fill(w);
        await testid(page, 'backup-check-confirm').click();
        await expect.poll(() => toasts(page)).toEqual(['Backed up 0 changes and 0 files']);
        // The second backup's end is when it stores its time again: the next
        // case must not see it land after its own start has cleared it.
        await page.evaluate(() => localStorage.removeItem('quorin.backup.last'));
        fake.answer('backup.setup', { needWords: true });
        await testid(page, 'backup-start').click();
        await testid(page, 'backup-phrase').fill(WORDS.join(' '));
        await testid(page, 'backup-phrase-submit').click();
        await expect.poll(() => ops(fake, 'backup.export').length).toBeGreaterThan(1);
        await expect.poll(() => page.evaluate(() => localStorage.getItem('quorin.backup.last'))).toBe(String(NOW));
        await expect.poll(() => logged.length).toBeGreaterThan(10);
      } finally {
        page.off('console', listen);
        await page.evaluate(() => {
          localStorage.removeItem('rpc');
          localStorage.removeItem('debug');
        });
      }
      const lines = await Promise.all(logged);
      // Frames are logged in full; only the backup methods' are redacted.
      expect(lines.some((l) => l.includes('storage.lenders'))).toBe(true);
      expect(lines.some((l) => l.includes('backup.setup') && l.includes('[redacted]'))).toBe(true);
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
      for (const word of WORDS.filter((w) => w.length > 3)) {
        expect(lines.filter((l) => l.includes(word))).toEqual([]);
        expect(stored).not.toContain(word);
      }
    });
  });

  describe('the export', () => {
    it('toasts the counts, remembers the time and says when the last backup was', async () => {
      fake.answer('backup.setup', { ready: true });
      await openSection(page, 'backup');
      expect(await testid(page, 'backup-last').textContent()).toBe('No backup made on this device yet');
      const held: Call[] = [];
      fake.method('backup.export', (call) => void held.push(call));
      await testid(page, 'backup-start').click();
      await expect.poll(() => held.length).toBe(1);
      expect(await testid(page, 'backup-start').textContent()).toBe('Backing up…');
      expect(await testid(page, 'backup-start').isDisabled()).toBe(true);
      held[0].ack({ ds: 3, files: 1, fileBytes: 10 });
      await expect.poll(() => toasts(page)).toEqual(['Backed up 3 changes and 1 file']);
      expect(await page.evaluate(() => localStorage.getItem('quorin.backup.last'))).toBe(String(NOW));
      expect(await testid(page, 'backup-last').textContent()).toBe(`Last backup ${await localDate(page, NOW)}`);
      expect(await testid(page, 'backup-start').textContent()).toBe('Back up to a file…');

      await page.evaluate(() => localStorage.setItem('quorin.backup.last', 'yesterday'));
      await openSection(page, 'backup');
      expect(await testid(page, 'backup-last').textContent()).toBe('No backup made on this device yet');
    });

    it('shows a failure with busy off and the last backup unchanged', async () => {
      fake.answer('backup.setup', { ready: true });
      await page.evaluate(() => localStorage.setItem('quorin.backup.last', '1000'));
      await openSection(page, 'backup');
      const before = await testid(page, 'backup-last').textContent();
      for (const [answer, shown] of [
        [(call: Call) => call.err(409, 'backups are not set up yet (backup.setup)'), 'backups are not set up yet (backup.setup)'],
        [(call: Call) => call.err(500, ''), 'Backup failed'],
      ] as const) {
        fake.method('backup.export', answer);
        await testid(page, 'backup-start').click();
        await expect.poll(() => testid(page, 'backup-error').textContent()).toBe(shown);
        expect(await testid(page, 'backup-start').isEnabled()).toBe(true);
        expect(await testid(page, 'backup-last').textContent()).toBe(before);
      }
      expect(await page.evaluate(() => localStorage.getItem('quorin.backup.last'))).toBe('1000');
      expect(await toasts(page)).toEqual([]);
    });

    it('backs up to a lending contact, and says how many damaged files were left out', async () => {
      fake.answer('backup.setup', { ready: true });
      fake.answer('storage.lenders', [{ uid: bytes(BOB), hid: bytes(0x22), used: 512, quota: GIB }]);
      await openSection(page, 'backup');
      const toBob = testid(page, 'backup-to-contact');
      await expect.poll(() => toBob.textContent()).toBe('Back up to Bob');
      expect(await toBob.getAttribute('title')).toBe('512 B of 1.0 GB used');
      const cases: [string, unknown, string][] = [
        ['contact', { size: 1572864 }, 'Backup (1.5 MB) stored with Bob'],
        ['contact', { size: 1572864, leftOut: [hex(0xa1)] }, 'Backup (1.5 MB) stored with Bob — 1 damaged file left out'],
        ['file', { ds: 3, files: 1, fileBytes: 1, leftOut: [] }, 'Backed up 3 changes and 1 file'],
        ['file', { ds: 3, files: 1, fileBytes: 1, leftOut: [hex(0xa1), hex(0xa2)] }, 'Backed up 3 changes and 1 file — 2 damaged files left out'],
      ];
      for (const [to, answer, shown] of cases) {
        await dismissToasts(page);
        fake.answer(to === 'file' ? 'backup.export' : 'backup.exportTo', answer);
        await testid(page, to === 'file' ? 'backup-start' : 'backup-to-contact').click();
        await expect.poll(() => toasts(page)).toEqual([shown]);
      }
      expect((ops(fake, 'backup.exportTo').at(-1)!.args as unknown[]).map(hexOf)).toEqual([hex(ME), hex(BOB), hex(0x22)]);
    });
  });

  describe('the progress', () => {
    const event = (op: string, phase: string, done: number, total: number, b: number, totalBytes: number) => ({ op, phase, done, total, bytes: b, totalBytes });

    it('draws the known keys in their fixed order with their fill, keeps the others undrawn, and draws nothing before the first', async () => {
      fake.answer('backup.setup', { ready: true });
      const held: Call[] = [];
      fake.method('backup.export', (call) => void held.push(call));
      await openSection(page, 'backup');
      await testid(page, 'backup-start').click();
      await expect.poll(() => held.length).toBe(1);
      expect(await testid(page, 'backup-progress').count()).toBe(0);
      const events = [
        event('restore', 'files', 5, 4, 3000, 1024),
        event('upload', 'documents', 1, 1, 1, 1),
        event('download', 'files', 0, 0, 0, 0),
        event('export', 'files', 3, 4, 0, 0),
        event('upload', 'files', 1, 2, 512, 1024),
        event('export', 'documents', 1, 2, 0, 0),
        event('restore', 'documents', 1, 4, 0, 0),
        event('export', 'documents', 1234, 2000, 0, 0),
      ];
      for (const e of events) fake.emit('backup.progress', e);
      const rows = () =>
        page
          .locator('[data-testid="backup-progress-row"]')
          .evaluateAll((els) => els.map((e) => [e.getAttribute('data-key'), e.querySelector('.backup-progress-bar')!.getAttribute('data-percent')]));
      await expect.poll(rows).toEqual([
        ['export:documents', '62'],
        ['export:files', '75'],
        ['upload:files', '50'],
        ['download:files', '100'],
        ['restore:documents', '25'],
        ['restore:files', '100'],
      ]);
      const first = testid(page, 'backup-progress-row').first();
      expect(await first.textContent()).toBe('Documents1,234 / 2,000 · 0 B / 0 B');
      expect(await testid(page, 'backup-progress-row').nth(2).textContent()).toBe('Sending1 / 2 · 512 B / 1 kB');
      held[0].ack({ ds: 0, files: 0 });
      await expect.poll(() => testid(page, 'backup-progress').count()).toBe(0);
    });
  });

  describe('backups at contacts', () => {
    const row = (state: string, uid: number, hash: number, madeBy?: object, time = NOW - 60_000) => ({
      uid: bytes(uid),
      hid: bytes(0x20 + uid),
      hash: bytes(hash),
      time,
      size: 2048,
      state,
      ...(madeBy ? { madeBy } : {}),
    });

    it('lists them as received, only available ones restorable, lost ones dimmed, each naming its maker', async () => {
      fake.answer('backup.list', [
        row('offline', BOB, 0xb1, { self: false, name: 'Laptop' }),
        row('available', BOB, 0xb2, { self: true }),
        row('missing', CAROL, 0xb3, {}),
        row('notLending', 0x77, 0xb4),
      ]);
      await openSection(page, 'backup');
      const rows = testid(page, 'restore-from-contact');
      await expect.poll(() => rows.count()).toBe(4);
      const when = await localDate(page, NOW - 60_000);
      const drawn = await rows.evaluateAll((els) =>
        els.map((e) => ({
          when: e.querySelector('[data-testid="backup-row-when"]')!.textContent,
          where: e.querySelector('[data-testid="backup-row-where"]')!.textContent,
          disabled: (e as HTMLButtonElement).disabled,
          lost: e.classList.contains('lost'),
          title: e.getAttribute('title'),
        })),
      );
      expect(drawn).toEqual([
        { when: `${when} · Laptop`, where: 'at Bob — Bob is offline right now', disabled: true, lost: false, title: 'Bob is offline right now' },
        { when: `${when} · this device`, where: 'at Bob', disabled: false, lost: false, title: 'Restore from this backup' },
        { when: `${when} · another of your devices`, where: 'at Carol — Carol no longer has this backup', disabled: true, lost: true, title: 'Carol no longer has this backup' },
        { when, where: 'at a contact — a contact no longer lends you storage', disabled: true, lost: true, title: 'a contact no longer lends you storage' },
      ]);
      expect(ops(fake, 'backup.list').at(-1)!.args).toEqual([bytes(ME)]);

      await rows.nth(1).click();
      await testid(page, 'backup-enter-words').waitFor();
      expect(await testid(page, 'backup-enter-words').locator('p').first().textContent()).toBe('Enter the 12 recovery words of the backup.');
      fake.answer('backup.restoreFrom', { accepted: 0, duplicate: 0, rejected: 0 });
      const phrase = WORDS.join(' ');
      await testid(page, 'backup-phrase').fill(phrase);
      await testid(page, 'backup-phrase-submit').click();
      await testid(page, 'restore-done').waitFor();
      const [uid, hid, hash, text] = ops(fake, 'backup.restoreFrom').at(-1)!.args as unknown[];
      expect([hexOf(uid), hexOf(hid), hexOf(hash), text]).toEqual([hex(BOB), hex(0x20 + BOB), hex(0xb2), phrase]);
    });
  });

  describe('restoring from a file', () => {
    async function restoreWith(answer: (call: Call) => void) {
      fake.commands.set('backup_pick_open', () => PATH);
      fake.method('backup.restore', answer);
      await openSection(page, 'backup');
      await testid(page, 'restore-start').click();
      await testid(page, 'backup-enter-words').waitFor();
      await testid(page, 'backup-phrase').fill(` ${WORDS.join('  ')}`);
      await testid(page, 'backup-phrase-submit').click();
    }

    it('changes nothing when the open dialog is cancelled', async () => {
      await openSection(page, 'backup');
      const opens = picks(fake, 'backup_pick_open').length;
      await testid(page, 'restore-start').click();
      await expect.poll(() => picks(fake, 'backup_pick_open').length).toBe(opens + 1);
      expect(picks(fake, 'backup_pick_open').at(-1)!.args).toEqual({});
      expect(await testid(page, 'backup-enter-words').count()).toBe(0);
      expect(await testid(page, 'backup-error').count()).toBe(0);
    });

    it('says why when the open dialog could not be shown, and goes no further', async () => {
      fake.commands.set('backup_pick_open', () => Promise.reject('file dialog failed: zenity: cannot open display'));
      try {
        await openSection(page, 'backup');
        await testid(page, 'restore-start').click();
        await testid(page, 'toast-error-dialog').waitFor();
        expect(await testid(page, 'toast-error-message').textContent()).toBe(
          "Couldn't choose the backup file: file dialog failed: zenity: cannot open display",
        );
        await testid(page, 'toast-error-dismiss').click();
        expect(await testid(page, 'backup-enter-words').count()).toBe(0);
      } finally {
        fake.commands.set('backup_pick_open', () => null);
      }
    });

    it('asks for the words, restores, shows the documents at once and the files when they are back', async () => {
      const held: Call[] = [];
      await restoreWith((call) => void held.push(call));
      await expect.poll(() => held.length).toBe(1);
      expect(held[0].args).toEqual([PATH, ` ${WORDS.join('  ')}`]);
      expect(await testid(page, 'restore-running').textContent()).toBe('Restoring documents…');
      const asOf = NOW - 86_400_000;
      held[0].ack({ asOf, accepted: 5, duplicate: 2, rejected: 0, unknownSigners: [] });
      await testid(page, 'restore-done').waitFor();
      expect(await testid(page, 'restore-documents').textContent()).toBe(`Documents restored, as of ${await localDate(page, asOf)}: 5 added, 2 already here.`);
      const files = testid(page, 'restore-files');
      expect(await files.textContent()).toBe('Files are being restored in the background — you can leave this page.');
      expect(await testid(page, 'restore-rejected').count()).toBe(0);
      expect(await testid(page, 'backup-error').count()).toBe(0);

      const done: [object, string][] = [
        [{ restored: 4, alreadyPresent: 1, failed: 0 }, 'Files: 4 added, 1 already here.'],
        [{ restored: 4, alreadyPresent: 1, failed: 2 }, 'Files: 4 added, 1 already here, 2 failed.'],
        [{ restored: 0, alreadyPresent: 0, failed: 0, error: 'disk full' }, 'Files: disk full'],
      ];
      for (const [payload, shown] of done) {
        fake.emit('backup.restore.files', payload);
        await expect.poll(() => files.textContent()).toBe(shown);
      }
      await testid(page, 'restore-done-ok').click();
      await testid(page, 'restore-start').waitFor();

      // Outside a restore the files' outcome belongs to nothing shown.
      fake.emit('backup.restore.files', { restored: 7, alreadyPresent: 0, failed: 0 });
      await restoreWith((call) => call.ack({ accepted: 1, duplicate: 0, rejected: 0 }));
      await testid(page, 'restore-done').waitFor();
      expect(await files.textContent()).toBe('Files are being restored in the background — you can leave this page.');
    });

    // The backend starts on the files before it answers for the documents,
    // so with few files their outcome can come first; it must not be lost.
    it('keeps the files outcome that arrives while the documents are still restoring', async () => {
      const held: Call[] = [];
      await restoreWith((call) => void held.push(call));
      await expect.poll(() => held.length).toBe(1);
      await testid(page, 'restore-running').waitFor();
      fake.emit('backup.restore.files', { restored: 9, alreadyPresent: 2, failed: 0 });
      held[0].ack({ accepted: 5, duplicate: 2, rejected: 0, unknownSigners: [] });
      await testid(page, 'restore-done').waitFor();
      expect(await testid(page, 'restore-files').textContent()).toBe('Files: 9 added, 2 already here.');
    });

    const outcomes: [string, object, string, string | null][] = [
      ['without a date', { accepted: 5, duplicate: 2, rejected: 0 }, 'Documents restored: 5 added, 2 already here.', null],
      ['with rejected changes', { accepted: 1, duplicate: 0, rejected: 2, unknownSigners: [] }, 'Documents restored: 1 added, 0 already here.', '2 changes could not be restored.'],
      [
        'signed by unknown people',
        { accepted: 1, duplicate: 0, rejected: 1, unknownSigners: [bytes(0x55)] },
        'Documents restored: 1 added, 0 already here.',
        '1 change could not be restored — it was signed by people this device does not know yet.',
      ],
    ];
    it.each(outcomes)('shows an outcome %s', async (_, answer, documents, rejected) => {
      await restoreWith((call) => call.ack(answer));
      await testid(page, 'restore-done').waitFor();
      expect(await testid(page, 'restore-documents').textContent()).toBe(documents);
      expect(await testid(page, 'restore-rejected').allTextContents()).toEqual(rejected === null ? [] : [rejected]);
    });

    it('returns to the same words entry, emptied, on a failure', async () => {
      const answers = [(call: Call) => call.err(400, 'these words do not open this backup'), (call: Call) => call.err(500, '')];
      const before = ops(fake, 'backup.restore').length;
      await restoreWith((call) => answers.shift()!(call));
      await expect.poll(() => testid(page, 'backup-error').textContent()).toBe('these words do not open this backup');
      expect(await testid(page, 'backup-enter-words').locator('p').first().textContent()).toBe('Enter the 12 recovery words of the backup.');
      expect(await testid(page, 'backup-phrase').inputValue()).toBe('');
      await testid(page, 'backup-phrase').fill(WORDS.join(' '));
      await testid(page, 'backup-phrase-submit').click();
      await expect.poll(() => testid(page, 'backup-error').textContent()).toBe('Restore failed');
      expect(await testid(page, 'backup-phrase').inputValue()).toBe('');
      expect(ops(fake, 'backup.restore').slice(before).map((f) => f.args)).toEqual([
        [PATH, ` ${WORDS.join('  ')}`],
        [PATH, WORDS.join(' ')],
      ]);
    });
  });
});

describe('lending and devices on a Linux desktop', () => {
  let fake: FakeBackend;
  let page: Page;
  let close: () => Promise<void>;

  beforeAll(async () => {
    fake = backend();
    ({ page, close } = await start(fake));
  });

  afterAll(async () => {
    await close?.();
  });

  const grant = (uid: number, quota: number, used: number) => ({ uid: bytes(uid), quota, used });
  const offered = () => testid(page, 'lending-contact').locator('option').allTextContents();
  const short = (n: number) => hex(n).slice(0, 8);

  describe('lending', () => {
    beforeEach(async () => {
      fake.answer('identity.list', [me, bob, carol, dave]);
      if (await page.evaluate(() => (window as any).harness.main.getState().contacts.length === 4)) return;
      fake.emit('identity');
      await page.waitForFunction(() => (window as any).harness.main.getState().contacts.length === 4);
    });

    it('draws no add row without another contact', async () => {
      fake.answer('identity.list', [me]);
      fake.emit('identity');
      await page.waitForFunction(() => (window as any).harness.main.getState().contacts.length === 1);
      fake.answer('lending.list', []);
      await openSection(page, 'storage');
      await fake.until(() => ops(fake, 'lending.list').length > 0);
      expect(await testid(page, 'lending-add-row').count()).toBe(0);
      expect(await testid(page, 'lending-row').count()).toBe(0);
    });

    it('offers only contacts without a grant, a stopped one too, and again after Remove', async () => {
      let grants = [grant(BOB, GIB, 0), grant(CAROL, 0, 1024)];
      fake.method('lending.list', (call) => call.ack(grants));
      fake.method('lending.remove', (call) => {
        grants = grants.filter((g) => hexOf(g.uid) !== hexOf((call.args as unknown[])[1]));
        call.ack(null);
      });
      await openSection(page, 'storage');
      await expect.poll(() => testid(page, 'lending-usage').allTextContents()).toEqual(['0 B used of 1.0 GB', '1 kB used — no longer lending']);
      expect(await offered()).toEqual(['Lend to…', 'Dave']);
      expect(ops(fake, 'lending.list').at(-1)!.args).toEqual([bytes(ME)]);
      // The stopped grant: only Remove.
      expect(await testid(page, `lending-stop-${short(CAROL)}`).count()).toBe(0);
      expect(await testid(page, `lending-stop-${short(BOB)}`).count()).toBe(1);

      const removes = ops(fake, 'lending.remove').length;
      let message = '';
      page.once('dialog', (d) => {
        message = d.message();
        void d.dismiss();
      });
      await testid(page, `lending-remove-${short(CAROL)}`).click();
      await expect.poll(() => message).toBe('Stop lending to Carol and delete what is stored for them here?');
      expect(ops(fake, 'lending.remove').length).toBe(removes);

      const lists = ops(fake, 'lending.list').length;
      page.once('dialog', (d) => void d.accept());
      await testid(page, `lending-remove-${short(CAROL)}`).click();
      await expect.poll(offered).toEqual(['Lend to…', 'Carol', 'Dave']);
      expect((ops(fake, 'lending.remove').at(-1)!.args as unknown[]).map(hexOf)).toEqual([hex(ME), hex(CAROL)]);
      expect(ops(fake, 'lending.list').length).toBeGreaterThan(lists);
    });

    it('lends a size above 0, in gigabytes of 1024³ bytes, then clears the contact and keeps the size', async () => {
      fake.answer('lending.list', []);
      fake.answer('lending.set', null);
      await openSection(page, 'storage');
      await testid(page, 'lending-contact').selectOption(hex(DAVE));
      const lend = testid(page, 'lending-add');
      expect(await testid(page, 'lending-size').inputValue()).toBe('5');
      expect(await lend.isEnabled()).toBe(true);
      for (const size of ['0', '-1', '']) {
        await testid(page, 'lending-size').fill(size);
        expect(await lend.isDisabled(), size).toBe(true);
      }
      await testid(page, 'lending-size').fill('2.5');
      await lend.click();
      await expect.poll(() => ops(fake, 'lending.set').length).toBeGreaterThan(0);
      const [luid, uid, quota] = ops(fake, 'lending.set').at(-1)!.args as unknown[];
      expect([hexOf(luid), hexOf(uid), quota]).toEqual([hex(ME), hex(DAVE), 2684354560]);
      await expect.poll(() => testid(page, 'lending-contact').inputValue()).toBe('');
      expect(await testid(page, 'lending-size').inputValue()).toBe('2.5');
      expect(await lend.isDisabled()).toBe(true);
    });

    it('stops a grant with quota 0, shows every failure of a change, and clears it on the next good one', async () => {
      fake.answer('lending.list', [grant(BOB, GIB, 0)]);
      await openSection(page, 'storage');
      await testid(page, 'lending-row').waitFor();
      const stop = testid(page, `lending-stop-${short(BOB)}`);
      const error = testid(page, 'lending-error');
      const cases: [string, (call: Call) => void, () => Promise<void>, string][] = [
        ['lending.set', (call) => call.err(400, 'expected [luid, uid, quotaBytes]'), () => stop.click(), 'expected [luid, uid, quotaBytes]'],
        ['lending.set', (call) => call.err(500, ''), () => stop.click(), 'Could not save'],
        ['lending.remove', (call) => call.err(500, ''), () => testid(page, `lending-remove-${short(BOB)}`).click(), 'Could not remove'],
      ];
      page.on('dialog', (d) => void d.accept());
      for (const [method, answer, act, shown] of cases) {
        fake.method(method, answer);
        const lists = ops(fake, 'lending.list').length;
        await act();
        await expect.poll(() => error.textContent()).toBe(shown);
        // Reloaded either way.
        await expect.poll(() => ops(fake, 'lending.list').length).toBe(lists + 1);
      }
      page.removeAllListeners('dialog');
      expect(ops(fake, 'lending.set').at(-1)!.args).toEqual([bytes(ME), bytes(BOB), 0]);

      fake.answer('lending.set', null);
      await stop.click();
      await expect.poll(() => error.count()).toBe(0);
    });

    it('keeps a load failure after a later good load', async () => {
      const loads: [number, string][] = [[500, 'store closed'], [500, '']];
      fake.method('lending.list', (call) => {
        const fail = loads.shift();
        if (fail) call.err(...fail);
        else call.ack([grant(BOB, GIB, 0)]);
      });
      await openSection(page, 'storage');
      await expect.poll(() => testid(page, 'lending-error').textContent()).toBe('store closed');
      // Each change of identity asks the list again: a failure without a message, then an answer.
      fake.emit('identity');
      await expect.poll(() => testid(page, 'lending-error').textContent()).toBe('Could not read lending');
      fake.emit('identity');
      await expect.poll(() => testid(page, 'lending-row').count()).toBe(1);
      expect(await testid(page, 'lending-error').textContent()).toBe('Could not read lending');
    });
  });

  describe('devices', () => {
    const host = (fill: number, self: boolean, facts: object, backups: object = {}, lending: object = {}) => ({
      hid: bytes(fill),
      self,
      facts,
      groups: [],
      status: { backups },
      settings: { lending },
    });

    it('lists this device first, names and facts, backups per lender newest first, and what each lends', async () => {
      const t = (m: number) => NOW - m * 60_000;
      fake.answer('appState.hosts', [
        host(0x31, false, {}),
        host(0x32, false, { type: 'mobile', os: 'android' }, {}, { [hex(BOB)]: 0 }),
        host(
          0x33,
          true,
          { name: 'Desk', type: 'desktop', os: 'linux', version: '1.4.0' },
          {
            r1: { lender: bytes(BOB), lenderHost: bytes(0x22), size: 1024, time: t(30) },
            r2: { lender: bytes(0x77), lenderHost: bytes(0x78), size: 2048, time: t(20) },
            r3: { lender: bytes(BOB), lenderHost: bytes(0x22), size: 1572864, time: t(10) },
            r4: { lender: bytes(BOB), lenderHost: bytes(0x22), size: 4096, time: t(40) },
          },
          { [hex(BOB)]: GIB, [hex(CAROL)]: 0, [hex(0x77)]: 2 * GIB },
        ),
      ]);
      await openSection(page, 'devices');
      const devices = testid(page, 'device');
      await expect.poll(() => devices.count()).toBe(3);
      expect(ops(fake, 'appState.hosts').at(-1)!.args).toEqual([bytes(ME)]);
      const drawn = await devices.evaluateAll((els) =>
        els.map((e) => [...e.querySelectorAll('[data-testid^="device-"]')].map((c) => `${c.getAttribute('data-testid')}: ${c.textContent}`)),
      );
      expect(drawn).toEqual([
        [
          'device-name: Desk · this device',
          'device-facts: desktop · linux · Quorin 1.4.0',
          `device-backups: Backed up at Bob: ${await localDate(page, t(10))} (1.5 MB) · 3 kept`,
          `device-backups: Backed up at a contact: ${await localDate(page, t(20))} (2 kB)`,
          'device-lending: Lends storage to Bob (1.0 GB), a contact (2.0 GB)',
        ],
        ['device-name: Computer', 'device-facts: Not seen yet', 'device-backups: No backups at contacts yet'],
        ['device-name: Phone or tablet', 'device-facts: mobile · android', 'device-backups: No backups at contacts yet'],
      ]);
    });

    it('shows a failed load', async () => {
      for (const [msg, shown] of [
        ['expected [uid]', 'expected [uid]'],
        ['', 'Could not read devices'],
      ]) {
        fake.method('appState.hosts', (call) => call.err(400, msg));
        await openSection(page, 'devices');
        await expect.poll(() => testid(page, 'devices-error').textContent()).toBe(shown);
        expect(await testid(page, 'device').count()).toBe(0);
      }
    });
  });
});

describe('backups on an Android phone', () => {
  let fake: FakeBackend;
  let page: Page;
  let close: () => Promise<void>;

  beforeAll(async () => {
    fake = backend();
    ({ page, close } = await start(fake, { userAgent: ANDROID }));
  });

  afterAll(async () => {
    await close?.();
  });

  it('shows the hint and no button without lenders, and only the contact buttons with them', async () => {
    await openSection(page, 'backup');
    await fake.until(() => ops(fake, 'storage.lenders').length > 0);
    await testid(page, 'backup-mobile-hint').waitFor();
    expect(await testid(page, 'backup-mobile-hint').textContent()).toBe(
      'On this device you can back up to a contact who lends you storage (Settings → Storage on their device). Backups to a file can be made on desktop for now.',
    );
    expect(await page.locator('.backup-actions button').count()).toBe(0);

    fake.answer('storage.lenders', [{ uid: bytes(BOB), hid: bytes(0x22), used: 0, quota: GIB }]);
    await openSection(page, 'backup');
    await testid(page, 'backup-to-contact').waitFor();
    expect(await page.locator('.backup-actions button').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')))).toEqual(['backup-to-contact']);
    expect(await testid(page, 'backup-mobile-hint').count()).toBe(0);
  });
});
