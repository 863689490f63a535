// The Presentations view in Chromium against the fake shell: importing files
// by the input and by dropping, what is sent and what the user is told, the
// list and the slide list, which row actions are offered (developer mode,
// the rules a workspace gives its presentations), deleting, the members
// panel, and presenting and coming back.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Frame } from '../support/fake-backend';
import { openHarness } from '../support/harness';
import { toHex } from '../../src/rpc/identifier';
import { collectionWriteRules } from '../../src/workspace-rules';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const short = (fill: number) => fill.toString(16).padStart(2, '0').repeat(4);
const ME = 1;
const OTHER = 2;
const SPEC = { actions: ['*', '$delete', 'members', 'slides.add'].map((key) => ({ key })) };
const workspaceRules = (deleters: unknown[]) => ({ $child: { presentation: { '*': 'uid', $delete: deleters } } });

const ROWS = [
  { hash: bytes(0x11), uid: bytes(ME), name: 'Empty', members: [{ userId: bytes(ME), role: 'admin' }], write: collectionWriteRules('slides'), slides: [] },
  {
    hash: bytes(0x22),
    uid: bytes(ME),
    name: 'Talk',
    description: 'About things',
    tags: ['intro', 'demo'],
    members: [
      { userId: bytes(ME), role: 'admin' },
      { userId: bytes(OTHER), role: 'member' },
    ],
    write: collectionWriteRules('slides'),
    slides: [
      { id: 's1', position: { x: 0, y: 0 }, element: { type: 'card', heading: 'Head' } },
      { position: { x: 900, y: 0 }, element: { type: 'title-screen', lines: ['## Sub', 'x'] } },
      { id: 'only-id', position: { x: 1800, y: 0 }, element: 'not a map' },
      {},
    ],
  },
  // In a workspace whose rules let only admins delete; its own rules would let its author.
  { hash: bytes(0x33), uid: bytes(ME), name: 'Guarded', parent: bytes(0x77), workspaceName: 'Team', members: [{ userId: bytes(ME), role: 'member' }], write: { $delete: 'uid' } },
  // In a workspace whose rules let members delete; it has no rules of its own.
  { hash: bytes(0x44), uid: bytes(OTHER), name: 'Shared', parent: bytes(0x78), workspaceName: 'Open', members: [{ userId: bytes(ME), role: 'member' }] },
];

let rows: Record<string, unknown>[] = [];
let refuseAdd = false;
const fake = signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }])
  .method('schema.capabilities', (c) => c.ack((c.args as unknown[])[0] === 'presentation' ? SPEC : {}))
  .answer('schema.writeRules', {})
  .method('presentation.list', (c) => c.ack(rows))
  .method('workspace.get', (c) => {
    const hash = (c.args as Uint8Array[])[0];
    const open = hash[0] === 0x78;
    c.ack({ hash, name: open ? 'Open' : 'Team', members: [{ userId: bytes(ME), role: 'member' }], write: workspaceRules(open ? [{ role: 'member' }] : [{ role: 'admin' }]) });
  })
  .method('document.add', (c) => (refuseAdd ? c.err(400, 'schema check failed') : c.ack({ hash: bytes(0x99) })))
  .answer('document.delete', null)
  .answer('document.get', null);

let page: Page;
let close: (() => Promise<void>) | undefined;

beforeAll(async () => {
  ({ page, close } = await openHarness(fake, { viewport: { width: 1200, height: 800 } }));
  await page.evaluate(() => (window as any).harness.setFeature('presentations', true));
});

afterAll(async () => {
  await close?.();
});

const calls = (op: string): Frame[] => fake.frames.filter((f) => f.op === op);
const added = () => calls('document.add').map((f) => (f.args as unknown[])[2] as Record<string, any>);
const toasts = () => page.evaluate(() => (window as any).harness.toast().items.map((t: { message: string; type: string }) => `${t.type}: ${t.message}`) as string[]);
const testId = (id: string) => page.locator(`[data-testid="${id}"]`);

async function openView(list: Record<string, unknown>[]) {
  rows = list;
  await page.evaluate(() => {
    const h = (window as any).harness;
    for (const t of h.toast().items) h.toast().dismiss(t.id);
    h.view.getState().modal.closeAll();
    h.view.getState().setView('discussion');
  });
  await page.evaluate(() => (window as any).harness.view.getState().setView('presentations'));
  await testId('presentations-sidebar').waitFor();
}

type FileSpec = { name: string; mimeType: string; text: string };
const json = (name: string, body: unknown): FileSpec => ({ name, mimeType: 'application/json', text: JSON.stringify(body) });
const choose = (files: FileSpec[]) => testId('presentation-file-input').setInputFiles(files.map((f) => ({ name: f.name, mimeType: f.mimeType, buffer: Buffer.from(f.text) })));

function drop(files: FileSpec[]) {
  return page.evaluate((list) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([f.text], f.name, { type: f.mimeType }));
    document.querySelector('[data-testid="presentations-page"]')!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);
}

describe('PresentationsPage import', () => {
  beforeEach(async () => {
    refuseAdd = false;
    fake.frames.length = 0;
    await openView([]);
  });

  it('sends a document with the collection rules, ids for slides without one, and only the given optional fields', async () => {
    const slides = [{ id: 'keep', position: { x: 0, y: 0 }, element: { type: 'card' } }, { position: { x: 1, y: 1 }, element: {} }, { position: { x: 2, y: 2 }, element: {} }];
    await choose([json('Deck.JSON', { slides, description: 0, tags: [], overview: { x: 0, y: 0 }, ignored: true })]);
    await expect.poll(toasts).toEqual(['success: Imported "Deck" with 3 slides']);
    const [doc] = added();
    expect(calls('document.add')[0].args).toEqual([expect.anything(), 'presentation', expect.anything()]);
    expect(toHex(doc.uid)).toBe(toHex(bytes(ME)));
    expect(doc.name).toBe('Deck');
    expect(doc.members.map((m: any) => [toHex(m.userId), m.role])).toEqual([[toHex(bytes(ME)), 'admin']]);
    expect(doc.share).toEqual({ self: true });
    expect(doc.write).toEqual(collectionWriteRules('slides'));
    expect(Object.keys(doc).sort()).toEqual(['members', 'name', 'overview', 'share', 'slides', 'tags', 'uid', 'write']);
    expect(doc.tags).toEqual([]);
    const ids = doc.slides.map((s: any) => s.id);
    expect(ids[0]).toBe('keep');
    expect(ids.slice(1).every((id: string) => /^[0-9a-f]{16}$/.test(id))).toBe(true);
    expect(ids[1]).not.toBe(ids[2]);
  });

  it('tells what is wrong with a file and sends nothing for it', async () => {
    const parseMessage = await page.evaluate(() => {
      try {
        JSON.parse('{slides: nope');
        return '';
      } catch (e) {
        return (e as Error).message;
      }
    });
    const cases: Array<[FileSpec, string]> = [
      [json('a.json', { slides: { one: {} } }), 'error: Invalid presentation JSON — no slides array'],
      [json('b.json', { title: 'No slides' }), 'error: Invalid presentation JSON — no slides array'],
      [json('c.json', [1, 2]), 'error: Invalid presentation JSON — no slides array'],
      [{ name: 'd.json', mimeType: 'application/json', text: '{slides: nope' }, `error: Failed to parse JSON: ${parseMessage}`],
    ];
    for (const [file, message] of cases) {
      await choose([file]);
      await expect.poll(toasts).toContain(message);
    }
    expect(calls('document.add')).toHaveLength(0);
  });

  it('reports a refused import', async () => {
    refuseAdd = true;
    await choose([json('x.json', { title: 'Bad', slides: [{ id: 'a', element: {} }] })]);
    await expect.poll(toasts).toEqual(['error: Failed to import presentation']);
  });

  it('imports chosen files one after another, and the same file again', async () => {
    const first = json('one.json', { title: 'One', slides: [{ id: 'a', position: {}, element: {} }] });
    const second = json('two.json', { slides: [] });
    await choose([first, second]);
    await expect.poll(toasts).toEqual(['success: Imported "One" with 1 slide', 'success: Imported "two" with 0 slides']);
    expect(added().map((d) => d.name)).toEqual(['One', 'two']);
    await choose([first]);
    await expect.poll(() => added().map((d) => d.name)).toEqual(['One', 'two', 'One']);
  });

  it('takes only JSON files from a drop', async () => {
    await drop([{ name: 'notes.txt', mimeType: 'text/plain', text: 'hello' }]);
    await expect.poll(toasts).toEqual(['error: Drop a .json presentation file']);
    await drop([
      { name: 'notes.txt', mimeType: 'text/plain', text: 'hello' },
      { name: 'deck', mimeType: 'application/json', text: JSON.stringify({ slides: [] }) },
    ]);
    await expect.poll(() => added().map((d) => d.name)).toEqual(['deck']);
  });
});

describe('PresentationsPage list and detail', () => {
  beforeEach(async () => {
    fake.frames.length = 0;
    await page.evaluate(() => (window as any).harness.setDevMode(false));
    await openView(ROWS);
    await testId(`presentation-item-${short(0x44)}`).waitFor();
  });

  it('an empty presentation cannot be presented; the slide list names each slide', async () => {
    expect(await testId('no-presentation-selected').textContent()).toBe('Select a presentation to view slides.');
    await testId(`presentation-item-${short(0x11)}`).click();
    expect(await testId('slides-empty').textContent()).toBe('No slides yet.');
    expect(await testId('presentation-play-button').isDisabled()).toBe(true);

    await testId(`presentation-item-${short(0x22)}`).click();
    await testId('presentation-preview').waitFor();
    const list = await testId('presentation-slide-list').locator('li').evaluateAll((items) => items.map((li) => [...li.children].map((c) => c.textContent)));
    expect(list).toEqual([
      ['1', 'card', 'Head'],
      ['2', 'title-screen', 'Sub'],
      ['3', '?', 'only-id'],
      ['4', '?', ''],
    ]);
    expect(await testId('presentation-members-button').textContent()).toBe('2 Members');
    expect(await testId(`presentation-item-${short(0x22)}`).textContent()).toContain('4 slides');
    expect(await testId(`presentation-item-${short(0x33)}`).textContent()).toContain('Team');
  });

  it('offers Inspect only in developer mode and in English, and Delete by the effective rules', async () => {
    const offered = () =>
      page.evaluate(() => [...document.querySelectorAll('[data-testid^="presentation-inspect-"], [data-testid^="presentation-delete-"]')].map((e) => e.getAttribute('data-testid')));
    await expect.poll(offered).toEqual([`presentation-delete-${short(0x11)}`, `presentation-delete-${short(0x22)}`, `presentation-delete-${short(0x44)}`]);
    await page.evaluate(() => (window as any).harness.setDevMode(true));
    await expect.poll(offered).toEqual([
      `presentation-inspect-${short(0x11)}`,
      `presentation-delete-${short(0x11)}`,
      `presentation-inspect-${short(0x22)}`,
      `presentation-delete-${short(0x22)}`,
      `presentation-inspect-${short(0x33)}`,
      `presentation-inspect-${short(0x44)}`,
      `presentation-delete-${short(0x44)}`,
    ]);
    // The inspector is a developer tool: its entry keeps its English word in Finnish, Delete does not.
    await page.evaluate(() => (window as any).harness.setLanguage('fi'));
    try {
      await expect.poll(() => testId(`presentation-delete-${short(0x11)}`).textContent()).toBe('Poista');
      expect(await testId(`presentation-inspect-${short(0x11)}`).textContent()).toBe('Inspect');
    } finally {
      await page.evaluate(() => (window as any).harness.setLanguage(''));
    }
  });

  it('deselects a deleted selected presentation', async () => {
    await testId(`presentation-item-${short(0x22)}`).click();
    await testId('presentation-preview').waitFor();
    await testId(`presentation-delete-${short(0x22)}`).evaluate((b) => (b as HTMLElement).click());
    await testId('no-presentation-selected').waitFor();
    expect(calls('document.delete').map((f) => toHex((f.args as Uint8Array[])[1]))).toEqual([toHex(bytes(0x22))]);
  });

  it('opens the members panel', async () => {
    await testId(`presentation-item-${short(0x33)}`).click();
    await testId('presentation-members-button').click();
    await testId('members-panel').waitFor({ state: 'attached' });
    expect(await testId('members-panel').getAttribute('aria-label')).toBe('Guarded');
  });

  it('presents full screen and comes back to the same selection', async () => {
    await testId(`presentation-item-${short(0x22)}`).click();
    await testId('presentation-play-button').click();
    await page.locator('.presentation-fullscreen').waitFor();
    expect(await testId('presentations-sidebar').count()).toBe(0);
    await page.keyboard.press('Escape');
    await testId('presentation-preview').waitFor();
    expect(await testId(`presentation-item-${short(0x22)}`).getAttribute('class')).toContain('selected');
    // A double click on the preview presents too.
    await page.locator('.presentation-embedded').dblclick();
    await page.locator('.presentation-fullscreen').waitFor();
    await testId('presentation-close').click();
    await testId('presentation-preview').waitFor();
  });
});
