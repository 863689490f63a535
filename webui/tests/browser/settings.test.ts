// The settings view in Chromium against the fake backend: its sections and
// which are listed, the selection in a wide and a narrow window and the
// requests of other screens, the General section, getting started, the
// trash (browser clock controlled for its dates), the stopped syncs with
// their notices, the Sync section, the Sorv dashboard entry, the page's
// class names, and the whole view in Finnish. A Linux desktop agent
// throughout.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { englishLeft, englishPhrases, keptUnseen, shownTexts } from '../support/english-left';
import { FakeBackend, signedInBackend, type Call } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { HARNESS_PATH, serveHarness } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const hexOf = (v: unknown) => Buffer.from(v as Uint8Array).toString('hex');
const ME = 1;
const me = { uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };
const FEATURE_IDS = ['forums', 'channels', 'discover', 'music', 'presentations', 'backup', 'gate'];

function backend(): FakeBackend {
  return signedInBackend([me])
    .answer('locale.set', 'ok')
    .answer('document.get', null)
    .answer('trash.list', [])
    .answer('schema.allCapabilities', { discussion: {}, comment: {} })
    .answer('admin.request', null);
}

let browser: Browser;
const servers: FakeShellServer[] = [];

beforeAll(async () => {
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.close();
});

async function open(fake: FakeBackend, prepare?: (context: BrowserContext) => Promise<void>): Promise<Page> {
  const server = await serveHarness(fake);
  servers.push(server);
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await prepare?.(context);
  const page = await context.newPage();
  await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
  await page.locator('#layout').waitFor({ timeout: 20_000 });
  // The checklist (this identity has one device) opens itself once; after that the tests choose the view.
  await page.waitForFunction(() => (window as any).harness.state().view === 'getting-started', undefined, { timeout: 20_000 });
  return page;
}

const ops = (fake: FakeBackend, op: string) => fake.frames.filter((f) => f.op === op);
const testid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`);
const harness = (page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const);
const setView = (page: Page, view: string) => page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
const openSettings = (page: Page, section: string) => page.evaluate((s) => (window as any).harness.view.getState().openSettings(s), section);
const viewState = (page: Page) => page.evaluate(() => (window as any).harness.state());
/** The test ids of the listed sections, in order. */
const listed = (page: Page) => page.locator('[data-testid="settings-nav"] .settings-nav-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
/** The section whose detail is shown, or null. */
const openSection = (page: Page) =>
  page
    .locator('[data-testid^="settings-detail-"]')
    .evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')!.slice('settings-detail-'.length)))
    .then((ids) => ids[0] ?? null);

describe('the settings view on a Linux desktop', () => {
  let fake: FakeBackend;
  let page: Page;

  beforeAll(async () => {
    fake = backend();
    page = await open(fake);
  });

  beforeEach(async () => {
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await harness(page, 'clear');
    await harness(page, 'setDevMode', false);
    for (const id of FEATURE_IDS) await harness(page, 'setFeature', id, false);
    await harness(page, 'setLanguage', '');
    await setView(page, 'discussion');
    await setView(page, 'settings');
    await testid(page, 'settings-nav').waitFor();
  });

  describe('layout and selection', () => {
    it('shows one pane at a time at 700 px: the list, then the trash with a back button, then the list again', async () => {
      await page.setViewportSize({ width: 700, height: 800 });
      await expect.poll(() => openSection(page)).toBeNull();
      expect(await testid(page, 'settings-nav').isVisible()).toBe(true);
      await testid(page, 'settings-trash').click();
      await expect.poll(() => openSection(page)).toBe('trash');
      expect(await testid(page, 'settings-nav').count()).toBe(0);
      await testid(page, 'master-detail-back').click();
      await expect.poll(() => openSection(page)).toBeNull();
      expect(await testid(page, 'settings-nav').isVisible()).toBe(true);
    });

    it('opens General and marks it when nothing is chosen in a wide window; coming back starts over', async () => {
      expect(await openSection(page)).toBe('general');
      expect(await testid(page, 'settings-general').getAttribute('data-selected')).toBe('true');
      expect(await testid(page, 'settings-title').textContent()).toBe('Settings');
      await testid(page, 'settings-trash').click();
      await expect.poll(() => openSection(page)).toBe('trash');
      expect(await testid(page, 'settings-trash').getAttribute('data-selected')).toBe('true');
      expect(await testid(page, 'settings-general').getAttribute('data-selected')).toBeNull();
      await setView(page, 'discussion');
      await setView(page, 'settings');
      await expect.poll(() => openSection(page)).toBe('general');
    });

    it('takes a request from another screen, clears it, and takes a second one later', async () => {
      await testid(page, 'settings-trash').click();
      await expect.poll(() => openSection(page)).toBe('trash');
      await openSettings(page, 'sync');
      await expect.poll(() => openSection(page)).toBe('sync');
      expect((await viewState(page)).settingsSection).toBeNull();
      await setView(page, 'discussion');
      await openSettings(page, 'sync');
      await expect.poll(() => openSection(page)).toBe('sync');
      await testid(page, 'settings-general').click();
      await expect.poll(() => openSection(page)).toBe('general');
      await openSettings(page, 'sync');
      await expect.poll(() => openSection(page)).toBe('sync');
      expect(await viewState(page)).toMatchObject({ view: 'settings', settingsSection: null });
    });

    const visible: [string, { backup?: boolean; devMode?: boolean }, string[]][] = [
      ['every switch off', {}, ['general', 'getting-started', 'trash', 'sync']],
      ['backup on', { backup: true }, ['general', 'getting-started', 'backup', 'storage', 'devices', 'trash', 'sync']],
      ['developer mode on', { devMode: true }, ['general', 'getting-started', 'trash', 'sync', 'schema', 'app-map', 'sorv']],
      [
        'both on',
        { backup: true, devMode: true },
        ['general', 'getting-started', 'backup', 'storage', 'devices', 'trash', 'sync', 'schema', 'app-map', 'sorv'],
      ],
    ];
    it.each(visible)('lists the sections with %s', async (_, on, want) => {
      if (on.backup) await harness(page, 'setFeature', 'backup', true);
      if (on.devMode) await harness(page, 'setDevMode', true);
      await expect.poll(() => listed(page)).toEqual(want.map((id) => `settings-${id}`));
    });

    it('asks the dashboard from the Sorv entry instead of opening it; a failure says Sorv is out of reach', async () => {
      await harness(page, 'setDevMode', true);
      const asked = () => ops(fake, 'admin.request').filter((f) => (f.args as unknown[])[0] === 'identity.manage');
      const before = asked().length;
      const toasts = () => page.evaluate(() => (window as any).harness.toast().items.length);
      const shown = await toasts();
      await testid(page, 'settings-sorv').click();
      await fake.until(() => asked().length === before + 1);
      const [kind, options] = asked().at(-1)!.args as [string, { uid: unknown }];
      expect([kind, hexOf(options.uid)]).toEqual(['identity.manage', hex(ME)]);
      await fake.until(() => fake.sent.some((f) => f.ack === asked().at(-1)!.id));
      expect(await openSection(page)).toBe('general');
      expect(await testid(page, 'settings-sorv').getAttribute('data-selected')).toBeNull();
      expect(await toasts()).toBe(shown);

      fake.method('admin.request', (call) => call.err(500, 'no dashboard'));
      try {
        await testid(page, 'settings-sorv').click();
        await testid(page, 'toast-error-dialog').waitFor();
        expect(await testid(page, 'toast-error-message').textContent()).toBe('Could not reach Sorv');
        expect(await openSection(page)).toBe('general');
      } finally {
        fake.answer('admin.request', null);
        await testid(page, 'toast-error-dismiss').click();
      }
    });

    it('names its parts with the page-wide settings classes', async () => {
      await harness(page, 'setDevMode', true);
      const missing: string[] = [];
      for (const selector of [
        '.settings-container',
        '.settings-nav .settings-nav-title',
        '.settings-nav .settings-nav-list .settings-nav-item.selected',
        '.settings-nav-item .settings-nav-more',
        '.settings-detail:not(.wide) .settings-detail-title',
        '.settings-detail .settings-section .settings-language',
        '.settings-section .settings-hint',
        '.settings-section .dev-mode-row .dev-mode-hint',
      ])
        if ((await page.locator(selector).count()) === 0) missing.push(selector);
      expect(missing).toEqual([]);
      await testid(page, 'settings-app-map').click();
      await page.locator('.settings-detail.wide [data-testid="app-map"]').waitFor();
      await testid(page, 'settings-schema').click();
      await page.locator('.settings-nav .settings-nav-up').waitFor();
    });

    const fallBack: [string, string, () => Promise<void>, () => Promise<void>][] = [
      ['the backup feature', 'storage', () => harness(page, 'setFeature', 'backup', true), () => harness(page, 'setFeature', 'backup', false)],
      ['the developer mode', 'schema', () => harness(page, 'setDevMode', true), () => harness(page, 'setDevMode', false)],
    ];
    for (const width of [1200, 700]) {
      it.each(fallBack)(`falls back at ${width} px when %s goes off while its section is open`, async (_, section, on, off) => {
        await page.setViewportSize({ width, height: 800 });
        await on();
        await testid(page, `settings-${section}`).click();
        // A narrow window shows the schema's own list until a type is chosen.
        if (width === 700 && section === 'schema') await testid(page, 'settings-up').waitFor();
        else await expect.poll(() => openSection(page)).toBe(section);
        await off();
        await expect.poll(() => openSection(page)).toBe(width === 1200 ? 'general' : null);
        expect(await testid(page, `settings-${section}`).count()).toBe(0);
        if (width === 700) expect(await testid(page, 'settings-general').isVisible()).toBe(true);
      });
    }

    it('shows the schema pane one level deeper, sliding in from its side; back clears a chosen type first', async () => {
      await page.setViewportSize({ width: 700, height: 800 });
      await harness(page, 'setDevMode', true);
      const nav = testid(page, 'settings-nav');
      expect(await nav.getAttribute('class')).toBe('settings-nav');
      await testid(page, 'settings-schema').click();
      // Narrow and no type chosen: the schema's list pane, going deeper.
      await expect.poll(() => nav.getAttribute('class')).toBe('settings-nav slide-deeper');
      expect(await page.locator('.settings-nav h1').textContent()).toBe('Schema');
      expect(await testid(page, 'settings-up').textContent()).toContain('Settings');
      await testid(page, 'schema-type-discussion').click();
      await expect.poll(() => openSection(page)).toBe('schema');
      expect(await page.locator('.settings-detail-title').textContent()).toBe('discussion');
      await testid(page, 'master-detail-back').click();
      // The type goes first; the schema's list shows again.
      await expect.poll(() => openSection(page)).toBeNull();
      expect(await testid(page, 'schema-type-list').isVisible()).toBe(true);
      await page.setViewportSize({ width: 1200, height: 800 });
      await expect.poll(() => openSection(page)).toBe('schema');
      expect(await testid(page, 'schema-pick-type').textContent()).toBe('Pick a document type to see its documents, fields and rules.');
      await testid(page, 'settings-up').click();
      await expect.poll(() => nav.getAttribute('class')).toBe('settings-nav slide-back');
      expect(await openSection(page)).toBe('general');

      await page.emulateMedia({ reducedMotion: 'reduce' });
      await testid(page, 'settings-schema').click();
      await expect.poll(() => openSection(page)).toBe('schema');
      expect(await nav.getAttribute('class')).toBe('settings-nav');
    });
  });

  describe('General', () => {
    const options = () =>
      testid(page, 'language-select')
        .locator('option')
        .evaluateAll((els) => els.map((e) => [(e as HTMLOptionElement).value, e.textContent, (e as HTMLOptionElement).selected]));

    it('offers the system default and the catalogues, the pseudo-language only when stored or for developers, saying what it is to developers', async () => {
      const hint = testid(page, 'language-pseudo-hint');
      expect(await options()).toEqual([
        ['', 'System default', true],
        ['en', 'English', false],
        ['fi', 'Suomi', false],
      ]);
      expect(await hint.count()).toBe(0);
      await harness(page, 'setLanguage', 'qps');
      // Chosen, the page reads in accented, lengthened words; the entry keeps its plain name.
      await expect.poll(options).toEqual([
        ['', expect.stringMatching(/^\[.*~\]$/), false],
        ['en', 'English', false],
        ['fi', 'Suomi', false],
        ['qps', 'Pseudo (qps)', true],
      ]);
      expect(await hint.count()).toBe(0);
      await harness(page, 'setLanguage', '');
      await harness(page, 'setDevMode', true);
      await expect.poll(() => options().then((o) => o.map(([value, text]) => [value, text]))).toEqual([
        ['', 'System default'],
        ['en', 'English'],
        ['fi', 'Suomi'],
        ['qps', 'Pseudo (qps)'],
      ]);
      expect(await hint.textContent()).toMatch(/^Pseudo \(qps\) is a test language for developers: /);
      expect(await testid(page, 'language-select').locator('option[value="qps"]').getAttribute('title')).toBe(await hint.textContent());
    });

    it('switches to Suomi, telling the backend', async () => {
      const before = ops(fake, 'locale.set').length;
      await testid(page, 'language-select').selectOption('fi');
      await expect.poll(() => testid(page, 'settings-title').textContent()).toBe('Asetukset');
      await fake.until(() => ops(fake, 'locale.set').length > before);
      expect(ops(fake, 'locale.set').at(-1)!.args).toEqual(['fi']);
    });

    it('lists the seven beta features in order, each writing its switch', async () => {
      const ids = await testid(page, 'beta-features')
        .locator('input[type="checkbox"]')
        .evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
      expect(ids).toEqual(FEATURE_IDS.map((id) => `feature-${id}`));
      const forums = page.locator('label', { has: testid(page, 'feature-forums') });
      expect(await forums.textContent()).toBe('ForumsPublic, ownerless discussion boards anyone can follow.');
      const stored = (id: string) => page.evaluate((k) => localStorage.getItem(k), `quorin.feature.${id}`);
      for (const id of ['music', 'gate']) {
        await testid(page, `feature-${id}`).check();
        expect(await stored(id)).toBe('1');
        await testid(page, `feature-${id}`).uncheck();
        expect(await stored(id)).toBe('0');
      }
    });

    it('offers the test notification in developer mode; its failure shows nothing', async () => {
      expect(await testid(page, 'notify-test').count()).toBe(0);
      const toasts = () => page.evaluate(() => (window as any).harness.toast().items.length);
      const before = await toasts();
      await testid(page, 'dev-mode-toggle').check();
      fake.method('notify.test', (call) => call.err(500, 'no notifications here'));
      await testid(page, 'notify-test').click();
      await fake.until(() => ops(fake, 'notify.test').length === 1);
      expect(ops(fake, 'notify.test')[0].args).toEqual(['Quorin', 'Test notification — click me']);
      await fake.until(() => fake.sent.some((f) => f.err === ops(fake, 'notify.test')[0].id));
      expect(await toasts()).toBe(before);
    });
  });

  it('shows getting started again for an identity that dismissed it', async () => {
    const active = () => page.evaluate(() => (window as any).harness.gettingStarted.view((window as any).harness.main.getState().identity, []).active);
    await page.evaluate((uid) => (window as any).harness.gettingStarted.dismiss(uid), hex(ME));
    expect(await active()).toBe(false);
    await testid(page, 'settings-getting-started').click();
    await testid(page, 'settings-show-getting-started').click();
    await expect.poll(() => viewState(page).then((s) => s.view)).toBe('getting-started');
    expect(await active()).toBe(true);
  });

  describe('stopped syncs', () => {
    const stop = (luid: number, root: number, peer: number, uid: number) => ({ luid: bytes(luid), root: bytes(root), peer: bytes(peer), uid: bytes(uid), signerId: null });
    const lines = () => testid(page, 'sync-problem').allTextContents();
    const line = (place: string, who: string) => `Sync stopped in ${place}: couldn't verify a change from ${who}, whose keys this device doesn't have yet.`;
    const short = (fill: number) => `${hex(fill).slice(0, 8)}…`;
    const notices = (root: number) => testid(page, `notices-${hex(root).slice(0, 8)}`).locator('[data-testid="sync-stop-notice"]');

    it('shows one line per tree and signer of this identity, sorted, with short ids where names fail; notices beside stopped trees only', async () => {
      fake.method('document.get', (call) => call.err(404, 'nope'));
      fake.method('profile.get', (call) => call.err(500, 'nope'));
      fake.emit('sync.stopped', [stop(ME, 0xbb, 1, 0x50), stop(ME, 0xaa, 1, 0x60), stop(ME, 0xaa, 2, 0x60), stop(ME, 0xaa, 1, 0x40), stop(7, 0xcc, 1, 0x50)]);
      await harness(page, 'showSyncStops', [hex(0xaa), hex(0xcc), hex(0xdd)]);
      await expect.poll(lines).toEqual([line(short(0xaa), short(0x40)), line(short(0xaa), short(0x60)), line(short(0xbb), short(0x50))]);
      // Another local identity's stop and a tree that syncs: no notice.
      expect(await notices(0xcc).count()).toBe(0);
      expect(await notices(0xdd).count()).toBe(0);
      expect(await notices(0xaa).evaluateAll((els) => els.map((e) => [e.tagName, e.textContent]))).toEqual([
        ['BUTTON', "Not fully synced — some changes can't be verified yet"],
        ['SPAN', "Not fully synced — some changes can't be verified yet"],
      ]);
      await notices(0xaa).first().click();
      await expect.poll(() => openSection(page)).toBe('sync');
      expect(await viewState(page)).toMatchObject({ view: 'settings', settingsSection: null });
      await harness(page, 'clear');
    });

    it('names the place and the person, and keeps the names of the newest run', async () => {
      const heldDocs: Call[] = [];
      let hold = true;
      const asked = () => ops(fake, 'profile.get').filter((f) => hexOf((f.args as unknown[])[0]) === hex(0x60)).length;
      const before = asked();
      fake.method('document.get', (call) => (hold ? void heldDocs.push(call) : call.ack({ name: 'Plans' })));
      fake.method('profile.get', (call) => call.ack({ alias: 'Bob' }));
      fake.emit('sync.stopped', [stop(ME, 0xaa, 1, 0x60)]);
      // The list mounts once the signal is in: mounted before, it would load
      // the names of the last case's stops and then these, two runs.
      await expect.poll(() => page.evaluate(() => (window as any).harness.main.getState().syncStops.length)).toBe(1);
      await harness(page, 'showSyncStops', []);
      await expect.poll(() => heldDocs.length).toBe(1);
      // A change starts a newer run, which finishes first.
      hold = false;
      fake.emit('document.changed', {});
      await expect.poll(lines).toEqual([line('Plans', 'Bob')]);
      heldDocs[0].ack({ name: 'Old plans' });
      await fake.until(() => !heldDocs[0].open);
      // The older run's profile answer follows its document answer.
      await expect.poll(asked).toBe(before + 2);
      await fake.until(() => fake.openCalls().every((c) => c.op !== 'profile.get'));
      expect(await lines()).toEqual([line('Plans', 'Bob')]);
    });

    it('says all is well after a signal with an empty list, and every notice goes', async () => {
      fake.emit('sync.stopped', [stop(ME, 0xaa, 1, 0x60)]);
      await harness(page, 'showSyncStops', [hex(0xaa)]);
      await expect.poll(() => notices(0xaa).count()).toBe(2);
      fake.emit('sync.stopped', []);
      await expect.poll(() => testid(page, 'sync-problems-none').textContent()).toBe('Everything this device holds is syncing normally.');
      expect(await testid(page, 'sync-stop-notice').count()).toBe(0);
    });

    it('shows the transfers panel below the stopped syncs in developer mode only', async () => {
      await testid(page, 'settings-sync').click();
      const section = testid(page, 'settings-detail-sync');
      await section.locator('[data-testid="sync-problems-none"]').waitFor();
      expect(await section.locator('[data-testid="transfer-panel"]').count()).toBe(0);
      await harness(page, 'setDevMode', true);
      await section.locator('[data-testid="transfer-panel"]').waitFor();
      const order = await section.locator('[data-testid="sync-problems-none"], [data-testid="transfer-panel"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
      expect(order).toEqual(['sync-problems-none', 'transfer-panel']);
      expect(await section.locator('[data-testid="transfer-panel"]').getAttribute('class')).toBe('transfer-panel bare');
    });
  });
  it('leaves no English in Finnish but the developer tools\' and the pseudo-language\'s own: the sections, General, Devices, Sync with its transfers, Schema and the App map', async () => {
    const A = 'a1'.repeat(32);
    fake.answer('appState.hosts', [{ hid: bytes(9), self: true, facts: { type: 'desktop', os: 'linux', version: '0.1' }, status: { backups: {} }, settings: { lending: {} } }]);
    fake.answer('lending.list', []);
    await harness(page, 'setLanguage', 'fi');
    await harness(page, 'setDevMode', true);
    await harness(page, 'setFeature', 'backup', true);
    await page.evaluate((a) => {
      const main = (window as any).harness.main;
      const log = ['queued', 'started', 'progress', 'retry', 'failed', 'cancelled', 'completed'].map((event, i) => ({ time: i, event }));
      main.setState((s: any) => ({
        transfer: {
          ...s.transfer,
          download: {
            ...s.transfer.download,
            active: {
              [a]: { status: 'failed', retryCount: 2, log },
              ['b2'.repeat(32)]: { status: 'nopeer' },
              ['c3'.repeat(32)]: { status: 'queued' },
              ['d4'.repeat(32)]: { status: 'active', progress: 0.5 },
              ['e5'.repeat(32)]: { status: 'completed', progress: 1 },
            },
          },
          upload: { ...s.transfer.upload, active: { ['f6'.repeat(32)]: { peer: { luid: 'aa', ruid: 'bb', rhid: 'cc', rsid: 'dd', sent: 1, total: 2, done: false } } } },
        },
      }));
    }, A);
    const kept = [
      // Developer tools speak English: the section list's entries of two of them,
      'Schema',
      'App map',
      // the schema explorer,
      'Pick a document type to see its documents, fields and rules.',
      // the transfers panel,
      'Downloads (5)',
      'Uploads (1)',
      'Retry #2',
      'Retry download',
      'Cancel download',
      'Hide log',
      'NOPEER',
      'QUEUED',
      'Download failed - click retry to try again',
      'Looking for peers who have this file',
      'Waiting to start download',
      'Downloading...',
      'Download completed',
      // and the app map.
      /^Every state of the UI and the actions in it, read from the source: \d+ states, \d+ actions, \d+ without an id\. Chips are ; hover one for its conditions and source\.$/,
      'Filter: id, label, condition, file…',
      'only without id',
      'hide per item',
      'hide conditional',
      'expand all',
      'via unreached',
      // The pseudo-language's entry is a name, the same in every language.
      'Pseudo (qps)',
    ];
    const phrases = englishPhrases(['settings.', 'download.status.', 'syncStop.', 'syncStatus.', 'common.']);
    const seen: string[] = [];
    const look = async (section: string, ready: string) => {
      await testid(page, `settings-${section}`).click();
      await testid(page, ready).waitFor();
      seen.push(...(await shownTexts(page.locator('#main'))));
    };
    await look('general', 'language-pseudo-hint');
    await look('devices', 'device-facts');
    const facts = await testid(page, 'device-facts').textContent();
    await testid(page, 'settings-sync').click();
    await testid(page, `transfer-log-${A.slice(0, 8)}`).click();
    await look('sync', `transfer-log-list-${A.slice(0, 8)}`);
    await look('schema', 'schema-pick-type');
    await testid(page, 'settings-up').click();
    // A small map in place of the page's own: the shell with one control, and a dialog nothing opens.
    const control = { id: 'nav-x', idSource: 'testid', label: null, element: 'button', presence: 'static', guards: [], opens: [], via: ['App'], at: 'webui/src/nav.tsx:1' };
    const map = { states: [{ id: 'shell', kind: 'shell', root: 'App', leadsTo: [], actions: [control] }, { id: 'modal:Orphan', kind: 'modal', root: 'Orphan', leadsTo: [], actions: [] }] };
    await page.route('**/app-map.json', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(map) }));
    try {
      await look('app-map', 'app-map-intro');
    } finally {
      await page.unroute('**/app-map.json');
    }
    expect(englishLeft(seen, phrases, kept)).toEqual([]);
    expect(keptUnseen(seen, kept)).toEqual([]);
    expect(facts).toBe('tietokone · linux · Quorin 0.1');
  });

  describe('the trash', () => {
    const rows = () => testid(page, 'trash-row');
    const titles = () => testid(page, 'trash-title').allTextContents();
    const item = (fill: number, type: string, content: Record<string, unknown>, deletedAt = Date.now()) => ({
      hash: bytes(fill),
      type,
      content,
      deletedAt,
      deletedBy: bytes(ME),
    });

    it('only says it is loading without a connection', async () => {
      const before = ops(fake, 'trash.list').length;
      await harness(page, 'showTrash', 'offline');
      expect(await testid(page, 'trash-loading').textContent()).toBe('Loading trash…');
      expect(await testid(page, 'trash-bin').count()).toBe(0);
      expect(ops(fake, 'trash.list').length).toBe(before);
    });

    const failures: [string, (call: Call) => void, string][] = [
      ['with its message', (call) => call.err(500, 'boom'), 'boom'],
      ['without a message', (call) => call.err(500, ''), 'Failed to load trash'],
    ];
    it.each(failures)('shows a failed load %s and no rows', async (_, fail, shown) => {
      fake.method('trash.list', fail);
      await harness(page, 'showTrash');
      await expect.poll(() => testid(page, 'trash-error').textContent()).toBe(shown);
      expect(await rows().count()).toBe(0);
      expect(ops(fake, 'trash.list').at(-1)!.args).toEqual([{ limit: 100 }]);
    });

    it('titles each item from its first title field, else the start of its text', async () => {
      const sixty = 'x'.repeat(60);
      // An emoji across the 50th character stays whole.
      const emoji = 'y'.repeat(49) + '😀' + 'z'.repeat(5);
      fake.answer('trash.list', [
        item(0x10, 'album', { title: 'T', name: 'N', alias: 'A', text: 'text' }),
        item(0x11, 'discussion', { name: 'N', alias: 'A' }),
        item(0x12, 'profile', { alias: 'A', text: 'text' }),
        item(0x13, 'comment', { text: sixty, comment: 'c' }),
        item(0x14, 'comment', { comment: sixty }),
        item(0x15, 'comment', { text: emoji }),
        item(0x16, 'poll', { votes: 3 }),
      ]);
      await harness(page, 'showTrash');
      await expect.poll(titles).toEqual(['T', 'N', 'A', 'x'.repeat(50), 'x'.repeat(50), 'y'.repeat(49) + '😀', 'poll document']);
      expect(await testid(page, 'trash-type').allTextContents()).toEqual(['album', 'discussion', 'profile', 'comment', 'comment', 'comment', 'poll']);
    });

    it('restores an item with the ones deleted with it, disabled and spinning meanwhile; a failure keeps every row', async () => {
      const items = [0x31, 0x32, 0x33, 0x34].map((fill, i) => item(fill, 'comment', { text: `m${i}` }));
      fake.answer('trash.list', items);
      const held: Call[] = [];
      fake.method('trash.restore', (call) => void held.push(call));
      await harness(page, 'showTrash');
      await expect.poll(() => rows().count()).toBe(4);
      const first = testid(page, `trash-restore-${hex(0x31).slice(0, 8)}`);
      expect(await first.getAttribute('title')).toBe('Restore this item and related children');

      const fail: [(call: Call) => void, string][] = [
        [(call) => call.err(500, 'store is busy'), 'store is busy'],
        [(call) => call.err(500, ''), 'Failed to restore'],
      ];
      for (const [answer, shown] of fail) {
        await first.click();
        await expect.poll(() => held.length).toBe(1);
        expect(await first.isDisabled()).toBe(true);
        expect(await first.locator('[data-testid="trash-spinner"]').count()).toBe(1);
        answer(held.pop()!);
        await expect.poll(() => testid(page, 'trash-error').textContent()).toBe(shown);
        expect(await rows().count()).toBe(4);
        expect(await first.isDisabled()).toBe(false);
      }

      await first.click();
      await expect.poll(() => held.length).toBe(1);
      expect(held[0].args).toHaveLength(2);
      expect((held[0].args as unknown[]).map(hexOf)).toEqual([hex(ME), hex(0x31)]);
      held.pop()!.ack({ restored: [bytes(0x31), bytes(0x32), bytes(0x33)] });
      await expect.poll(titles).toEqual(['m3']);
      expect(await testid(page, 'trash-error').count()).toBe(0);
    });

    it('says when it is empty', async () => {
      fake.answer('trash.list', []);
      await harness(page, 'showTrash');
      await expect.poll(() => testid(page, 'trash-empty').textContent()).toBe('Trash is empty');
    });

    // Last: the page's clock stays fixed from here on.
    it('says how long ago within a week and the date after', async () => {
      const now = new Date('2026-03-15T12:00:00Z').getTime();
      const day = 24 * 60 * 60 * 1000;
      await page.clock.setFixedTime(now);
      fake.answer('trash.list', [item(0x20, 'comment', { text: 'a' }, now - 6 * day), item(0x21, 'comment', { text: 'b' }, now - 8 * day)]);
      await harness(page, 'showTrash');
      const date = await page.evaluate((t) => new Date(t).toLocaleDateString('en'), now - 8 * day);
      await expect.poll(() => testid(page, 'trash-deleted').allTextContents()).toEqual(['Deleted 6 days ago', `Deleted ${date}`]);
    });
  });
});
