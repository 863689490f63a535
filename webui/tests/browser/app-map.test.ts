// The app map in the settings' App map section, in Chromium against the
// fake backend, reading a small map the test serves in place of the
// generated one: its loading and failure lines, the intro's counts, the tree
// of states with duplicates collapsed, what nothing reaches and the states
// opened from two places, the jumps (browser clock controlled), the filter
// and its switches, the layers bar and the chips' tooltips.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page, Route } from 'playwright-core';
import { useHarnessBrowser } from '../support/browser-setup';
import { signedInBackend, type FakeBackend } from '../support/fake-backend';

const me = { uid: new Uint8Array(32).fill(1), name: 'Me', privkey: new Uint8Array([1]), hosts: [] };

function backend(): FakeBackend {
  return signedInBackend([me])
    .answer('locale.set', 'ok')
    .answer('document.get', null)
    .answer('trash.list', [])
    .answer('schema.allCapabilities', {});
}

const guard = (cond: string, extra: Record<string, unknown> = {}) => ({ kind: 'if', cond, at: 'webui/src/x.tsx:1', ...extra });
const action = (over: Record<string, unknown>) => ({
  id: null,
  idSource: null,
  label: null,
  element: 'button',
  presence: 'static',
  guards: [],
  opens: [],
  via: ['X'],
  at: 'webui/src/x.tsx:1',
  ...over,
});

// The shell; two views, the first opening a modal and an aside, the second
// the same modal; a modal nothing opens.
const MAP = {
  states: [
    {
      id: 'shell',
      kind: 'shell',
      root: 'App',
      leadsTo: [],
      actions: [
        action({ id: 'nav-x', idSource: 'testid', label: 'Go', presence: 'conditional', guards: [guard('ready && identity', { happy: true })], via: ['App', 'Nav'], at: 'webui/src/nav.tsx:10' }),
        action({ id: 'toast-x', idSource: 'testid', via: ['App', 'Toasts'], at: 'webui/src/toast.tsx:5' }),
      ],
    },
    {
      id: 'view:a',
      kind: 'view',
      root: 'APage',
      leadsTo: [
        { to: 'modal:M', by: 'open-m' },
        { to: 'aside:S', by: 'open-s' },
      ],
      actions: [
        action({ id: 'dup', idSource: 'testid', label: 'Dup', presence: 'conditional', guards: [guard('outer'), guard('inner')], via: ['APage', 'Wrap', 'Dup'], at: 'webui/src/dup.tsx:7' }),
        action({ id: 'dup', idSource: 'testid', label: 'Dup', presence: 'conditional', guards: [guard('inner')], via: ['APage', 'Dup'], at: 'webui/src/dup.tsx:7' }),
        action({ label: 'Click me', via: ['APage'], at: 'webui/src/special-file.tsx:3' }),
        action({ id: 'row', idSource: 'testid', presence: 'per item', guards: [{ kind: 'each', cond: 'r', of: 'rows', at: 'webui/src/a.tsx:19' }], at: 'webui/src/a.tsx:20' }),
        action({ id: 'open-m', idSource: 'testid', label: 'Open M', opens: [{ kind: 'modal', target: 'M' }], at: 'webui/src/a.tsx:30' }),
        action({ id: 'open-s', idSource: 'testid', opens: [{ kind: 'aside', target: 'S' }], at: 'webui/src/a.tsx:31' }),
        action({ id: 'a.act', idSource: 'action', label: 'Act', presence: 'conditional', guards: [guard('devMode')], at: 'webui/src/a.tsx:40' }),
      ],
    },
    {
      id: 'view:b',
      kind: 'view',
      root: 'BPage',
      leadsTo: [{ to: 'modal:M', by: 'b-open-m' }],
      actions: [action({ id: 'b-open-m', idSource: 'testid', opens: [{ kind: 'modal', target: 'M' }], at: 'webui/src/b.tsx:3' })],
    },
    { id: 'modal:M', kind: 'modal', root: 'M', leadsTo: [], actions: [action({ id: 'm-ok', idSource: 'testid', at: 'webui/src/m.tsx:4' })] },
    { id: 'aside:S', kind: 'aside', root: 'S', leadsTo: [], actions: [action({ id: 's-x', idSource: 'testid', at: 'webui/src/s.tsx:4' })] },
    { id: 'modal:Orphan', kind: 'modal', root: 'Orphan', leadsTo: [], actions: [action({ element: 'div', at: 'webui/src/special-file.tsx:9' })] },
  ],
};

const browser = useHarnessBrowser();

async function open(options: { clock?: boolean } = {}): Promise<Page> {
  const { page } = await browser.open(backend(), { context: { viewport: { width: 1400, height: 900 } }, clock: options.clock });
  await page.evaluate(() => (window as any).harness.setDevMode(true));
  return page;
}

const testid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`);
const openSettings = (page: Page, section: string) => page.evaluate((s) => (window as any).harness.view.getState().openSettings(s), section);

/** Opens the App map section afresh, with `answer` answering its request for the map. */
async function showMap(page: Page, answer: (route: Route) => Promise<void>): Promise<void> {
  await page.unroute('**/app-map.json');
  await page.route('**/app-map.json', answer);
  await openSettings(page, 'general');
  await testid(page, 'settings-detail-general').waitFor();
  await openSettings(page, 'app-map');
  await testid(page, 'app-map').waitFor();
}

const serve = (body: unknown) => (route: Route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const node = (page: Page, id: string) => testid(page, `app-map-node-${id}`);
const head = (page: Page, id: string) => testid(page, `app-map-toggle-${id}`);
const expanded = (page: Page, id: string) => head(page, id).getAttribute('aria-expanded');
/** The ids of the root nodes, in order. */
const roots = (page: Page) =>
  testid(page, 'app-map-roots').evaluate((el) => [...el.children].map((c) => c.getAttribute('data-testid')!.slice('app-map-node-'.length)));
/** The chips a node draws itself (not its children's), by text. */
const chips = (page: Page, id: string) =>
  node(page, id).evaluate((el) =>
    [...el.querySelectorAll('[data-testid="app-map-chip"]')]
      .filter((c) => c.closest('[data-testid^="app-map-node-"]') === el && !c.closest('[data-testid^="app-map-layer-actions-"]'))
      .map((c) => ({ text: c.textContent, cls: c.className, title: c.getAttribute('title') })),
  );

describe('loading the map', () => {
  let page: Page;
  beforeAll(async () => {
    page = await open();
  });

  it('reads the source until the map arrives', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await showMap(page, async (route) => {
      await held;
      await serve(MAP)(route);
    });
    expect(await testid(page, 'app-map').textContent()).toBe('Reading the source…');
    release();
    await testid(page, 'app-map-intro').waitFor();
  });

  it.each([
    ['a missing map', (route: Route) => route.fulfill({ status: 404, body: '' }), async () => 'Error: HTTP 404'],
    [
      'a map that is no JSON',
      (route: Route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"states": [' }),
      () =>
        page.evaluate(() => {
          try {
            JSON.parse('{"states": [');
            return '';
          } catch (e) {
            return String(e);
          }
        }),
    ],
  ])('says why it cannot show %s', async (_name, answer, reason) => {
    await showMap(page, answer);
    await testid(page, 'app-map-error').waitFor();
    expect(await testid(page, 'app-map-error').textContent()).toBe(`Could not load the app map: ${await reason()}`);
  });
});

describe('the map drawn', () => {
  let page: Page;
  beforeAll(async () => {
    page = await open({ clock: true });
  });

  const fresh = async () => {
    await showMap(page, serve(MAP));
    await testid(page, 'app-map-intro').waitFor();
  };

  it('counts the states, the distinct actions and the distinct places without an id', async () => {
    await fresh();
    expect(await testid(page, 'app-map-intro').textContent()).toBe(
      'Every state of the UI and the actions in it, read from the source: 6 states, 12 actions, 2 without an id. Chips are static conditional per item no id; hover one for its conditions and source.',
    );
    expect(await testid(page, 'app-map-filter').getAttribute('placeholder')).toBe('Filter: id, label, condition, file…');
    const checks = await page.locator('.app-map-tools label').allTextContents();
    expect(checks).toEqual([' only without id', ' hide per item', ' hide conditional', ' expand all']);
  });

  it('has the shell and the views as roots, and what nothing opens last, reached by "unreached"', async () => {
    await fresh();
    expect(await roots(page)).toEqual(['shell', 'view:a', 'view:b', 'modal:Orphan']);
    expect(await head(page, 'modal:Orphan').textContent()).toBe('▸modalOrphanmodal:Orphanvia unreached0 static · 0 cond · 0 per item · 1 no id');
    expect(await head(page, 'view:a').textContent()).toBe('▸viewAPageview:a2 static · 2 cond · 1 per item · 1 no id · +1 around');
  });

  it('draws an action reached through two paths once, marked ×2, with the shorter guard chain', async () => {
    await fresh();
    await head(page, 'view:a').click();
    await page.locator('.app-map-group-head[title="inner"]').click();
    const dup = (await chips(page, 'view:a')).find((c) => c.text!.startsWith('#dup'))!;
    expect(dup.text).toBe('#dupDup<button> ×2');
    expect(dup.title).toBe('#dup — Dup\nwhen: inner\nin: APage › Dup\nwebui/src/dup.tsx:7');
  });

  it('gives each chip four lines of tooltip, "when: always" without guards', async () => {
    await fresh();
    await head(page, 'shell').click();
    const shown = await chips(page, 'shell');
    expect(shown.find((c) => c.text!.startsWith('#toast-x'))!.title).toBe('#toast-x\nwhen: always\nin: App › Toasts\nwebui/src/toast.tsx:5');
    // The group on the usual path starts open.
    expect(shown.find((c) => c.text!.startsWith('#nav-x'))!.title).toBe('#nav-x — Go\nwhen: ready && identity\nin: App › Nav\nwebui/src/nav.tsx:10');
    await head(page, 'view:a').click();
    const a = await chips(page, 'view:a');
    expect(a.map((c) => c.text)).toContain('Click me<button>');
    expect(a.find((c) => c.text === 'open-m' || c.text!.startsWith('#open-m'))!.text).toBe('#open-mOpen M<button>→ modal:M');
  });

  it('puts a state opened from two places under the first, links it from the second, and jumps to it', async () => {
    await fresh();
    await head(page, 'view:b').click();
    expect(await node(page, 'modal:M').count()).toBe(0);
    const also = node(page, 'view:b').locator('[data-testid="app-map-also"]');
    expect(await also.textContent()).toBe('also opens→ modal:M');

    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await also.locator('[data-testid="app-map-jump-modal:M"]').click();
    await node(page, 'modal:M').waitFor();
    expect(await expanded(page, 'view:a')).toBe('true');
    expect(await expanded(page, 'modal:M')).toBe('true');
    expect(await head(page, 'modal:M').textContent()).toContain('via open-m');
    expect(await node(page, 'modal:M').getAttribute('data-flash')).toBeNull();
    await page.clock.runFor(50);
    await expect.poll(() => node(page, 'modal:M').getAttribute('data-flash')).toBe('true');
    // Marked for 1,200 ms from then.
    await page.clock.runFor(1199);
    expect(await node(page, 'modal:M').getAttribute('data-flash')).toBe('true');
    await page.clock.runFor(1);
    await expect.poll(() => node(page, 'modal:M').getAttribute('data-flash')).toBeNull();
    // Its own bar names the other state that opens it.
    expect(await node(page, 'modal:M').locator('[data-testid="app-map-layers"]').first().textContent()).toBe('also opened from→ view:b');
    await page.clock.resume();
  });

  it('offers the shell around a view, the shell and the view around an aside, nothing around a modal', async () => {
    await fresh();
    await testid(page, 'app-map-expand-all').check();
    const layers = (id: string) =>
      node(page, id)
        .locator(':scope > .app-map-node-body > [data-testid="app-map-layers"] > .app-map-layer')
        .evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('title')]));
    expect(await layers('view:a')).toEqual([['shell 1', 'Still usable while this shows: shell']]);
    expect(await layers('aside:S')).toEqual([
      ['shell 1', 'Still usable while this shows: shell'],
      ['view:a 6', 'Still usable while this shows: view:a'],
    ]);
    expect(await layers('modal:M')).toEqual([]);
    // The shell's layer holds only its actions on the usual path.
    const bar = node(page, 'view:a').locator(':scope > .app-map-node-body > [data-testid="app-map-layers"]');
    await bar.locator('[data-testid="app-map-layer-shell"]').click();
    const around = await bar.locator('[data-testid="app-map-layer-actions-shell"] [data-testid="app-map-chip"]').allTextContents();
    expect(around).toEqual(['#nav-xGo<button>']);
  });

  it('opens every state with an action in a file typed into the filter', async () => {
    await fresh();
    await testid(page, 'app-map-filter').fill('special-file');
    await expect.poll(() => expanded(page, 'modal:Orphan')).toBe('true');
    expect(await expanded(page, 'view:a')).toBe('true');
    expect(await expanded(page, 'view:b')).toBe('false');
    expect(await expanded(page, 'shell')).toBe('false');
    expect((await chips(page, 'view:a')).map((c) => c.text)).toEqual(['Click me<button>']);
  });

  it.each([
    ['only without id', 'app-map-only-noid', (cls: string) => cls.includes('noid')],
    ['hide per item', 'app-map-hide-each', (cls: string) => !cls.includes('each')],
    ['hide conditional', 'app-map-hide-cond', (cls: string) => !cls.includes('cond')],
  ])('with "%s" shows only the chips it lets through', async (_name, check, allowed) => {
    await fresh();
    await testid(page, 'app-map-expand-all').check();
    const before = await page.locator('[data-testid="app-map-roots"] [data-testid="app-map-chip"]').evaluateAll((els) => els.map((e) => e.className));
    expect(before.some((cls) => !allowed(cls))).toBe(true);
    await testid(page, check).check();
    await expect
      .poll(() => page.locator('[data-testid="app-map-roots"] [data-testid="app-map-chip"]').evaluateAll((els) => els.map((e) => e.className)))
      .toEqual(before.filter(allowed));
  });

  it('opens every node and group with "expand all"', async () => {
    await fresh();
    await testid(page, 'app-map-expand-all').check();
    const states = MAP.states.map((s) => s.id);
    for (const id of states) expect(await expanded(page, id), id).toBe('true');
    const heads = await page.locator('[data-testid="app-map-roots"] [aria-expanded]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-expanded')));
    expect(heads.length).toBeGreaterThan(states.length);
    expect(new Set(heads)).toEqual(new Set(['true']));
  });
});
