// The Albums and Music views in Chromium against the fake shell: creating
// collections, adding photos and tracks by upload, drop and file input, what
// is sent for each and what the user is told, removing single entries by
// position, which actions the effective rules offer (a workspace's child
// rules included), the image viewer, reordering tracks while one plays, and
// the player bar: fetching a track not held here, playing it from the media
// route, seeking, and moving on at its end.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Frame, type Invocation } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { openHarness } from '../support/harness';
import { useHarness } from '../support/browser-setup';
import { silentWav } from '../support/media-files';
import { collectionWriteRules } from '../../src/workspace-rules';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const short = (fill: number) => fill.toString(16).padStart(2, '0').repeat(4);
const sha = (data: string | Uint8Array) => createHash('sha256').update(data).digest('hex');
const ME = 1;
const OTHER = 2;

/** Byte strings as hexadecimal text, everywhere in a value, so that sent arguments compare as plain data. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') {
    const bytesOf = (v as { bytes?: unknown }).bytes;
    if (bytesOf instanceof Uint8Array) return Buffer.from(bytesOf).toString('hex');
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

const SPECS: Record<string, unknown> = {
  album: { actions: ['$delete', 'members', 'photos.add', 'photos.remove'].map((key) => ({ key })) },
  playlist: { actions: ['$delete', 'members', 'tracks.add', 'tracks.remove'].map((key) => ({ key })) },
};
/** A workspace whose children of both kinds only admins may delete or take items from; members may add. */
const WORKSPACE_RULES = {
  $child: {
    album: { '*': 'uid', $delete: [{ role: 'admin' }], photos: { allow: [{ role: 'admin' }], add: [{ role: 'member' }], remove: [{ role: 'admin' }] } },
    playlist: { '*': 'uid', $delete: [{ role: 'admin' }], tracks: { allow: [{ role: 'admin' }], add: [{ role: 'member' }], remove: [{ role: 'admin' }] } },
  },
};

const photo = (fill: number, name: string) => ({ file: { hash: bytes(fill), name, type: 'image/png' }, caption: '' });
const track = (fill: number, title: string, extra: Record<string, unknown> = {}) => ({ title, artist: '', file: { hash: bytes(fill), name: `${title}.wav`, type: 'audio/wav' }, ...extra });

const mine = (field: 'photos' | 'tracks') => ({ uid: bytes(ME), members: [{ userId: bytes(ME), role: 'admin' }], write: collectionWriteRules(field) });
/** Someone else's collection the identity is a plain member of. */
const theirs = (field: 'photos' | 'tracks') => ({
  uid: bytes(OTHER),
  members: [
    { userId: bytes(OTHER), role: 'admin' },
    { userId: bytes(ME), role: 'member' },
  ],
  write: collectionWriteRules(field),
});
/** The identity's own collection inside a workspace, as a member there: its own rules would let it do everything. */
const inWorkspace = (field: 'photos' | 'tracks') => ({ ...mine(field), members: [{ userId: bytes(ME), role: 'member' }], parent: bytes(0x77), workspaceName: 'Team' });

const ALBUMS = [
  { hash: bytes(0x11), name: 'Summer', ...mine('photos'), photos: [photo(0xf1, 'a.png'), photo(0xf2, 'b.png'), photo(0xf1, 'a.png')] },
  { hash: bytes(0x22), name: 'Shared', ...theirs('photos'), photos: [photo(0xf3, 'c.png')] },
  { hash: bytes(0x33), name: 'Guarded', ...inWorkspace('photos'), photos: [photo(0xf4, 'd.png')] },
  { hash: bytes(0x44), name: 'Empty', ...mine('photos') },
];

let albums: Record<string, unknown>[] = [];
let playlists: Record<string, unknown>[] = [];
let refused = new Set<string>();
let held = new Set<string>();
let transfers: Record<string, unknown> = {};
/** The backend of these checks, answering from the lists and sets above. */
function collectionsBackend() {
  return signedInBackend([{ uid: bytes(ME), name: 'Me', privkey: new Uint8Array([1]), hosts: [] }])
    .method('schema.capabilities', (c) => c.ack(SPECS[(c.args as string[])[0]] ?? {}))
    .answer('schema.writeRules', {})
    .method('album.list', (c) => c.ack(albums))
    .method('playlist.list', (c) => c.ack(playlists))
    .method('workspace.get', (c) => c.ack({ hash: (c.args as Uint8Array[])[0], name: 'Team', members: [{ userId: bytes(ME), role: 'member' }], write: WORKSPACE_RULES }))
    .method('document.add', (c) => (refused.has('document.add') ? c.err(500, 'document.add: schema check failed') : c.ack(bytes(0x99))))
    .method('document.edit', (c) => (refused.has('document.edit') ? c.err(500, 'document.edit: denied') : c.ack(null)))
    .answer('document.delete', [])
    .answer('document.get', null)
    .method('file', (c) => {
      const h = Buffer.from((c.args as Uint8Array[])[0]).toString('hex');
      c.ack({ hash: (c.args as unknown[])[0], name: 'f', type: 'audio/wav', size: 1, content: held.has(h) });
    })
    .method('transfer.add', (c) => {
      for (const h of (c.args as [string[]])[0]) transfers[h] = { status: 'active', progress: 0.25 };
      c.ack(true);
    })
    .method('transfer.list', (c) => c.ack(transfers));
}
const fake = collectionsBackend();
const ingestAsStored = fake.commands.get('files_ingest_bytes')!;

let page: Page;
let server: FakeShellServer;

useHarness(fake, { viewport: { width: 1200, height: 800 } }, async (opened) => {
  ({ page, server } = opened);
  await page.evaluate(() => (window as any).harness.setFeature('music', true));
});

beforeEach(() => {
  refused = new Set();
  held = new Set();
  transfers = {};
  fake.commands.set('files_ingest_bytes', ingestAsStored);
  fake.frames.length = 0;
  fake.invocations.length = 0;
});

const calls = (op: string): Frame[] => fake.frames.filter((f) => f.op === op);
const edits = () => calls('document.edit').map((f) => plain(f.args) as [string, { hash: string }, Record<string, any>]);
const updates = () => edits().map(([, , update]) => update);
const ingests = () => fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').map((i) => i.headers['x-file-name']);
const toasts = () => page.evaluate(() => (window as any).harness.toast().items.map((t: { message: string; type: string }) => `${t.type}: ${t.message}`) as string[]);
const testId = (id: string) => page.locator(`[data-testid="${id}"]`);
const offered = (prefix: string) => page.evaluate((p) => [...document.querySelectorAll(`[data-testid^="${p}"]`)].map((e) => e.getAttribute('data-testid')), prefix);
/** Clicks a control that lies hidden or covered (a swipe row's action, the viewer's side halves). */
const action = (id: string) => testId(id).evaluate((b) => (b as HTMLElement).click());

async function openView(view: 'albums' | 'music', sidebar: string) {
  await page.evaluate(() => {
    const h = (window as any).harness;
    for (const t of h.toast().items) h.toast().dismiss(t.id);
    h.view.getState().modal.closeAll();
    h.view.getState().setView('discussion');
  });
  await page.evaluate((v) => (window as any).harness.view.getState().setView(v), view);
  await testId(sidebar).waitFor();
}

type DroppedFile = { name: string; type: string; text: string };

/** Drops files on an element (the window gets the event too, as it bubbles). */
function drop(selector: string, files: DroppedFile[]) {
  return page.evaluate(
    ([sel, list]) => {
      const data = new DataTransfer();
      for (const f of list) data.items.add(new File([f.text], f.name, { type: f.type }));
      document.querySelector(sel)!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    [selector, files] as const,
  );
}

/** An ingest that waits for `release()` before answering as the store would, or failing. */
function heldIngest() {
  let release!: (ok: boolean) => void;
  const gate = new Promise<boolean>((resolve) => (release = resolve));
  fake.commands.set('files_ingest_bytes', async (inv: Invocation) => {
    if (!(await gate)) throw 'blob store full';
    return ingestAsStored(inv);
  });
  return release;
}

describe('AlbumsPage', () => {
  beforeEach(async () => {
    albums = ALBUMS;
    await openView('albums', 'albums-sidebar');
    await testId(`album-item-${short(0x44)}`).waitFor();
  });

  it('creates an album by name with the collection rules; a blank name cannot; a refusal is told', async () => {
    albums = [];
    await openView('albums', 'albums-sidebar');
    expect(await testId('albums-empty').textContent()).toBe('No albums yet.');
    const input = testId('album-name-input');
    await input.fill('   ');
    expect(await testId('album-create-button').isDisabled()).toBe(true);
    await input.fill('  Holiday  ');
    await input.press('Enter');
    await expect.poll(() => calls('document.add').length).toBe(1);
    expect(plain(calls('document.add')[0].args)).toEqual([
      hex(ME),
      'album',
      { uid: hex(ME), name: 'Holiday', members: [{ userId: hex(ME), role: 'admin' }], share: { self: true }, write: collectionWriteRules('photos') },
    ]);
    await expect.poll(() => input.inputValue()).toBe('');

    refused.add('document.add');
    await input.fill('Broken');
    await testId('album-create-button').click();
    await expect.poll(toasts).toEqual(['error: Failed to create album']);
    expect(await input.inputValue()).toBe('Broken');
  });

  it('adds a stored image to the open album, saying "Uploading..." meanwhile; a failed upload ends that state', async () => {
    await testId(`album-item-${short(0x44)}`).click();
    expect(await testId('photos-empty').textContent()).toBe('No photos yet. Drop images here or click Add Photos.');
    const button = testId('add-photos-button');
    expect(await button.textContent()).toBe('Add Photos');

    let release = heldIngest();
    await drop('[data-testid="album-detail"]', [{ name: 'sea.png', type: 'image/png', text: 'sea' }]);
    await expect.poll(() => button.textContent()).toBe('Uploading...');
    expect(await button.isDisabled()).toBe(true);
    release(true);
    await expect.poll(edits).toEqual([[hex(ME), { hash: hex(0x44) }, { $push: { photos: { file: { hash: sha('sea'), name: 'sea.png', type: 'image/png' }, caption: '' } } }]]);
    expect(await button.textContent()).toBe('Add Photos');
    expect(await button.isDisabled()).toBe(false);

    release = heldIngest();
    await drop('[data-testid="album-detail"]', [{ name: 'lost.png', type: 'image/png', text: 'lost' }]);
    await expect.poll(() => button.textContent()).toBe('Uploading...');
    release(false);
    await expect.poll(() => button.textContent()).toBe('Add Photos');
    expect(await button.isDisabled()).toBe(false);
    expect(edits()).toHaveLength(1);
  });

  it('refuses a stored file that is not an image, and adds nothing while no album is open', async () => {
    await drop('body', [{ name: 'stray.png', type: 'image/png', text: 'stray' }]);
    await expect.poll(ingests).toEqual(['stray.png']);
    await testId(`album-item-${short(0x11)}`).click();
    await drop('[data-testid="album-detail"]', [{ name: 'report.pdf', type: 'application/pdf', text: '%PDF' }]);
    await expect.poll(toasts).toEqual(['error: report.pdf is not an image']);
    expect(ingests()).toEqual(['stray.png', 'report.pdf']);
    expect(edits()).toEqual([]);
  });

  it('reports a refused edit', async () => {
    refused.add('document.edit');
    await testId(`album-item-${short(0x11)}`).click();
    await drop('[data-testid="album-detail"]', [{ name: 'x.png', type: 'image/png', text: 'x' }]);
    await expect.poll(toasts).toEqual(['error: Failed to add photo']);
    // The error's details dialog lies over the page.
    await action('photo-remove-0');
    await expect.poll(toasts).toEqual(['error: Failed to add photo', 'error: Failed to remove photo']);
  });

  it('removes only the chosen entry, by its position, of two entries of one file', async () => {
    await testId(`album-item-${short(0x11)}`).click();
    await testId('photo-grid').waitFor();
    const [a, b] = [photo(0xf1, 'a.png'), photo(0xf2, 'b.png')];
    await testId('photo-remove-2').click();
    await testId('photo-remove-0').click();
    await expect.poll(updates).toEqual([{ $set: { photos: plain([a, b]) } }, { $set: { photos: plain([b, a]) } }]);
  });

  it('offers removing photos and deleting albums by the effective rules, inspecting always, and shows the workspace', async () => {
    const cases: Array<[number, boolean, boolean]> = [
      // album, may remove photos, may delete
      [0x11, true, true],
      [0x22, false, false],
      [0x33, false, false],
    ];
    for (const [album, remove, del] of cases) {
      await testId(`album-item-${short(album)}`).click();
      await testId('photo-cell-0').waitFor();
      expect(await offered('photo-remove-').then((ids) => ids.length > 0), `remove in ${short(album)}`).toBe(remove);
      expect(await testId('photo-inspect-0').count()).toBe(1);
      expect(await testId(`album-delete-${short(album)}`).count(), `delete of ${short(album)}`).toBe(del ? 1 : 0);
      expect(await testId(`album-inspect-${short(album)}`).count()).toBe(1);
    }
    expect(await testId(`album-item-${short(0x33)}`).locator('.collection-chip').textContent()).toBe('Team');
    expect(await testId(`album-item-${short(0x11)}`).locator('.collection-chip').count()).toBe(0);
    expect(await testId(`album-item-${short(0x11)}`).textContent()).toContain('3 photos');

    await testId('photo-inspect-0').click();
    await testId('inspector').waitFor();
  });

  it('opens the viewer on the album in order at the clicked photo, and deselects a deleted album', async () => {
    await testId(`album-item-${short(0x11)}`).click();
    await testId('photo-cell-1').click();
    await testId('image-viewer').waitFor();
    expect(await testId('image-viewer-name').textContent()).toBe('b.png');
    expect(await testId('image-viewer-counter').textContent()).toBe('2 / 3');
    await action('image-viewer-next');
    await expect.poll(() => testId('image-viewer-name').textContent()).toBe('a.png');
    await page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());

    await action(`album-delete-${short(0x11)}`);
    await testId('no-album-selected').waitFor();
    expect(await testId('no-album-selected').textContent()).toBe('Select an album to view photos.');
    expect(plain(calls('document.delete').map((f) => f.args))).toEqual([[hex(ME), hex(0x11)]]);
  });
});

const TRACKS = [track(0xa0, 'Zero'), track(0xa1, 'One'), track(0xa2, 'Two'), track(0xa3, 'Three')];
const PLAYLISTS = [
  { hash: bytes(0x51), name: 'Mix', ...mine('tracks'), tracks: TRACKS },
  { hash: bytes(0x52), name: 'Theirs', ...theirs('tracks'), tracks: [track(0xb0, 'Borrowed')] },
  { hash: bytes(0x53), name: 'Team mix', ...inWorkspace('tracks'), tracks: [track(0xb1, 'Common')] },
  { hash: bytes(0x54), name: 'Blank', ...mine('tracks') },
  // The same file twice, and a third track.
  { hash: bytes(0x55), name: 'Twice', ...mine('tracks'), tracks: [track(0xc0, 'Same'), track(0xc0, 'Same'), track(0xc1, 'Other')] },
];

const titles = () => page.locator('[data-testid^="track-item-"] .track-title').allTextContents();
const currentRow = () => page.evaluate(() => document.querySelector('.track-row.current')?.getAttribute('data-testid') ?? null);
const playerTitle = () => page.locator('[data-testid="player-track"] .player-title').textContent();
const playerIcon = () => page.locator('[data-testid="player-play"] [data-icon]').getAttribute('data-icon');
/** Marks the player bar's element, to tell later whether the same player is still there. */
const markPlayer = () => testId('player-bar').evaluate((e) => ((e as any).marked = true));
const samePlayer = () => testId('player-bar').evaluate((e) => (e as any).marked === true);

/** Drags track `from` by its handle onto track `to`, as the browser reports it; with files, drops those instead. */
function dragTrack(from: number, to: number | 'detail') {
  return page.evaluate(
    ([f, t]) => {
      const data = new DataTransfer();
      const fire = (el: Element, type: string) => el.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      const target = t === 'detail' ? document.querySelector('[data-testid="music-detail"]')! : document.querySelector(`[data-testid="track-item-${t}"]`)!;
      fire(document.querySelector(`[data-testid="track-handle-${f}"]`)!, 'dragstart');
      fire(target, 'dragover');
      if (t === 'detail') data.items.add(new File(['x'], 'late.wav', { type: 'audio/wav' }));
      fire(target, 'drop');
      fire(document.querySelector(`[data-testid="track-handle-${f}"]`)!, 'dragend');
    },
    [from, to] as const,
  );
}

/** Records every start of playback from now on, by the address played; answers the reader. */
async function recordStarts() {
  await page.evaluate(() => {
    const started: string[] = ((window as any).started = []);
    if (!(window as any).recording) document.addEventListener('playing', (e) => (window as any).started.push(new URL((e.target as HTMLAudioElement).src).pathname), true);
    (window as any).recording = true;
    return started.length;
  });
  return () => page.evaluate(() => (window as any).started as string[]);
}

async function openPlaylist(fill: number) {
  await testId(`playlist-item-${short(fill)}`).click();
  await page.locator('[data-testid="no-playlist-selected"]').waitFor({ state: 'detached' });
}

describe('MusicPage', () => {
  beforeEach(async () => {
    playlists = PLAYLISTS;
    await openView('music', 'music-sidebar');
    await testId(`playlist-item-${short(0x55)}`).waitFor();
  });

  it('creates a playlist by name with the collection rules; a blank name cannot; a refusal is told', async () => {
    const input = testId('playlist-name-input');
    await input.fill(' ');
    expect(await testId('playlist-create-button').isDisabled()).toBe(true);
    await input.fill(' Road trip ');
    await testId('playlist-create-button').click();
    await expect.poll(() => calls('document.add').length).toBe(1);
    expect(plain(calls('document.add')[0].args)).toEqual([
      hex(ME),
      'playlist',
      { uid: hex(ME), name: 'Road trip', members: [{ userId: hex(ME), role: 'admin' }], share: { self: true }, write: collectionWriteRules('tracks') },
    ]);
    refused.add('document.add');
    await input.fill('Broken');
    await input.press('Enter');
    await expect.poll(toasts).toEqual(['error: Failed to create playlist']);
  });

  it('adds chosen files as tracks in the chosen order, one ingest and one push each', async () => {
    // A browser file without a type takes the type the store gives it.
    fake.commands.set('files_ingest_bytes', async (inv: Invocation) => {
      const record = (await ingestAsStored(inv)) as Record<string, unknown>;
      return record.type === '' ? { ...record, type: 'audio/x-stored' } : record;
    });
    await openPlaylist(0x54);
    expect(await testId('tracks-empty').textContent()).toBe('No tracks yet. Drop audio files here or click Add Track.');
    // Set by script: a file chooser would give the typeless file a type of its own.
    await testId('track-file-input').evaluate((input) => {
      const data = new DataTransfer();
      data.items.add(new File(['first'], 'a.b.mp3', { type: 'audio/mpeg' }));
      data.items.add(new File(['second'], 'second.ogg', { type: 'audio/ogg' }));
      data.items.add(new File(['third'], 'untyped'));
      (input as HTMLInputElement).files = data.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await expect.poll(() => updates().length).toBe(3);
    expect(ingests()).toEqual(['a.b.mp3', 'second.ogg', 'untyped']);
    expect(edits().map(([, filter]) => filter)).toEqual([{ hash: hex(0x54) }, { hash: hex(0x54) }, { hash: hex(0x54) }]);
    expect(updates()).toEqual([
      { $push: { tracks: { title: 'a.b', artist: '', file: { hash: sha('first'), name: 'a.b.mp3', type: 'audio/mpeg' } } } },
      { $push: { tracks: { title: 'second', artist: '', file: { hash: sha('second'), name: 'second.ogg', type: 'audio/ogg' } } } },
      { $push: { tracks: { title: 'untyped', artist: '', file: { hash: sha('third'), name: 'untyped', type: 'audio/x-stored' } } } },
    ]);
    await expect.poll(() => testId('add-track-button').textContent()).toBe('Add Track');
  });

  it('tells a failed upload and goes on with the next file', async () => {
    fake.commands.set('files_ingest_bytes', (inv: Invocation) => {
      if (inv.headers['x-file-name'] === 'bad.wav') throw 'blob store full';
      return ingestAsStored(inv);
    });
    await openPlaylist(0x54);
    await testId('track-file-input').setInputFiles([
      { name: 'bad.wav', mimeType: 'audio/wav', buffer: Buffer.from('bad') },
      { name: 'good.wav', mimeType: 'audio/wav', buffer: Buffer.from('good') },
    ]);
    await expect.poll(() => updates().map((u) => u.$push.tracks.title)).toEqual(['good']);
    expect(await toasts()).toEqual(['error: Upload failed']);
    expect(await testId('add-track-button').isDisabled()).toBe(false);
  });

  it('adds the audio files of a drop on the detail in drop order, and nothing from a drop during a track drag', async () => {
    await openPlaylist(0x51);
    await drop('[data-testid="music-detail"]', [
      { name: 'notes.txt', type: 'text/plain', text: 'n' },
      { name: 'one.wav', type: 'audio/wav', text: '1' },
      { name: 'two.mp3', type: 'audio/mpeg', text: '2' },
      { name: 'pic.png', type: 'image/png', text: 'p' },
    ]);
    await expect.poll(() => updates().map((u) => u.$push.tracks.file.name)).toEqual(['one.wav', 'two.mp3']);
    expect(ingests()).toEqual(['one.wav', 'two.mp3']);

    await drop('[data-testid="music-detail"]', [{ name: 'notes.txt', type: 'text/plain', text: 'n' }]);
    await dragTrack(1, 'detail');
    // A drop of its own after both shows that the two before it were handled.
    await drop('[data-testid="track-item-0"]', [{ name: 'last.wav', type: 'audio/wav', text: 'l' }]);
    await expect.poll(ingests).toEqual(['one.wav', 'two.mp3', 'last.wav']);
    await expect.poll(() => updates().length).toBe(3);
  });

  it('reorders by dragging while a track plays, the same track playing on; a drop on its own row sends nothing', async () => {
    const ids = TRACKS.map((t) => plain(t));
    const cases: Array<{ playing: number; from: number; to: number; order: number[]; after: number }> = [
      { playing: 2, from: 0, to: 3, order: [1, 2, 3, 0], after: 1 },
      { playing: 1, from: 3, to: 0, order: [3, 0, 1, 2], after: 2 },
      { playing: 0, from: 0, to: 2, order: [1, 2, 0, 3], after: 2 },
      { playing: 3, from: 1, to: 2, order: [0, 2, 1, 3], after: 3 },
    ];
    await openPlaylist(0x51);
    for (const { playing, from, to, order, after } of cases) {
      fake.frames.length = 0;
      // The stored order again, as the next change brings it.
      fake.emit('document.changed');
      await expect.poll(titles).toEqual(['Zero', 'One', 'Two', 'Three']);
      await testId(`track-select-${playing}`).click();
      await expect.poll(currentRow).toBe(`track-item-${playing}`);
      await markPlayer();
      await dragTrack(from, to);
      await expect.poll(updates).toEqual([{ $set: { tracks: order.map((i) => ids[i]) } }]);
      await expect.poll(currentRow).toBe(`track-item-${after}`);
      expect(await playerTitle()).toBe(TRACKS[playing].title);
      expect(await samePlayer()).toBe(true);
    }
    fake.frames.length = 0;
    await dragTrack(2, 2);
    await dragTrack(0, 0);
    // A real reorder after them shows they were handled.
    await dragTrack(0, 1);
    await expect.poll(() => updates().length).toBe(1);
  });

  it('removes one entry by position and keeps playback on the same track; removing the playing one stops it', async () => {
    await openPlaylist(0x55);
    const [same, other] = [plain(track(0xc0, 'Same')), plain(track(0xc1, 'Other'))];
    await testId('track-select-2').click();
    await testId('player-bar').waitFor();
    await markPlayer();
    await action('track-remove-0');
    await expect.poll(updates).toEqual([{ $set: { tracks: [same, other] } }]);
    await expect.poll(currentRow).toBe('track-item-1');
    expect(await playerTitle()).toBe('Other');
    expect(await samePlayer()).toBe(true);
    expect(await titles()).toEqual(['Same', 'Other']);
    await action('track-remove-1');
    await testId('player-bar').waitFor({ state: 'detached' });
    expect(updates()[1]).toEqual({ $set: { tracks: [same] } });
    expect(await currentRow()).toBeNull();
  });

  it('stops playback when another playlist is chosen and when the playing one is deleted', async () => {
    await openPlaylist(0x51);
    await testId('track-select-0').click();
    await testId('player-bar').waitFor();
    await openPlaylist(0x55);
    await testId('player-bar').waitFor({ state: 'detached' });
    await testId('track-select-0').click();
    await testId('player-bar').waitFor();
    await action(`playlist-delete-${short(0x55)}`);
    await testId('no-playlist-selected').waitFor();
    expect(await testId('player-bar').count()).toBe(0);
    expect(plain(calls('document.delete').map((f) => f.args))).toEqual([[hex(ME), hex(0x55)]]);
  });

  it('offers deleting playlists and removing tracks by the effective rules, inspecting always, and shows the workspace', async () => {
    const cases: Array<[number, boolean]> = [
      [0x51, true],
      [0x52, false],
      [0x53, false],
    ];
    for (const [playlist, allowed] of cases) {
      await openPlaylist(playlist);
      await testId('track-item-0').waitFor();
      expect(await testId('track-remove-0').count(), `remove in ${short(playlist)}`).toBe(allowed ? 1 : 0);
      expect(await testId('track-inspect-0').count()).toBe(1);
      expect(await testId(`playlist-delete-${short(playlist)}`).count(), `delete of ${short(playlist)}`).toBe(allowed ? 1 : 0);
      expect(await testId(`playlist-inspect-${short(playlist)}`).count()).toBe(1);
    }
    expect(await testId(`playlist-item-${short(0x53)}`).locator('.collection-chip').textContent()).toBe('Team');
    expect(await testId(`playlist-item-${short(0x51)}`).textContent()).toContain('4 tracks');
    await action('track-inspect-0');
    await testId('inspector').waitFor();
  });

  it('plays in order: seeks, goes on at the end, fetches a track not held here once, and disappears after the last', async () => {
    const [long, brief, fetched] = [0xd0, 0xd1, 0xd2];
    playlists = [{ hash: bytes(0x56), name: 'Player', ...mine('tracks'), tracks: [track(long, 'Long'), track(brief, 'Brief'), track(fetched, 'Fetched', { duration: 187 })] }];
    await openView('music', 'music-sidebar');
    held = new Set([hex(long), hex(brief)]);
    server.media.addVideo(hex(long), silentWav(200), 'audio/wav');
    server.media.addVideo(hex(brief), silentWav(0.3), 'audio/wav');
    server.media.addVideo(hex(fetched), silentWav(0.3), 'audio/wav');
    await openPlaylist(0x56);
    expect(await testId('track-item-2').locator('.track-duration').textContent()).toBe('3:07');
    const audio = page.locator('[data-testid="player-audio"]');
    const started = await recordStarts();

    await testId('track-select-0').click();
    await expect.poll(started).toEqual([`/video/${hex(long)}`]);
    expect(await playerIcon()).toBe('pause');
    expect(await testId('player-prev').isDisabled()).toBe(true);
    expect(await testId('player-next').isDisabled()).toBe(false);
    await testId('player-play').click();
    await expect.poll(playerIcon).toBe('play');
    await expect.poll(() => testId('player-duration').textContent()).toBe('3:20');
    const bar = testId('player-seek');
    const box = (await bar.boundingBox())!;
    await bar.click({ position: { x: box.width * 0.25, y: box.height / 2 } });
    await expect.poll(() => audio.evaluate((e) => (e as HTMLAudioElement).currentTime)).toBeGreaterThan(49.5);
    expect(await audio.evaluate((e) => (e as HTMLAudioElement).currentTime)).toBeLessThan(50.5);
    expect(calls('transfer.add')).toEqual([]);

    // The brief track plays to its end; the next is not here, so it is fetched at once.
    await testId('player-next').click();
    await expect.poll(playerTitle).toBe('Fetched');
    await expect.poll(() => plain(calls('transfer.add').map((f) => f.args))).toEqual([[[hex(fetched)], 1]]);
    await expect.poll(playerIcon).toBe('downloading');
    expect(await testId('player-next').isDisabled()).toBe(true);
    expect(await testId('player-prev').isDisabled()).toBe(false);
    expect(await testId('player-duration').textContent()).toBe('3:07');
    await testId('player-play').click();
    await testId('player-play').click();
    expect(await audio.count()).toBe(0);

    held.add(hex(fetched));
    fake.emit('download.complete', { hash: hex(fetched), status: 'completed', progress: 1 });
    await testId('player-bar').waitFor({ state: 'detached' });
    expect(await started()).toEqual([`/video/${hex(long)}`, `/video/${hex(brief)}`, `/video/${hex(fetched)}`]);
    expect(calls('transfer.add')).toHaveLength(1);
    expect(await currentRow()).toBeNull();
  });

  it('plays each of two entries of one file in a row', async () => {
    held = new Set([hex(0xc0), hex(0xc1)]);
    server.media.addVideo(hex(0xc0), silentWav(0.3), 'audio/wav');
    server.media.addVideo(hex(0xc1), silentWav(0.3), 'audio/wav');
    await openPlaylist(0x55);
    const started = await recordStarts();
    await testId('track-select-0').click();
    await testId('player-bar').waitFor({ state: 'detached' });
    expect(await started()).toEqual([`/video/${hex(0xc0)}`, `/video/${hex(0xc0)}`, `/video/${hex(0xc1)}`]);
  });
});

describe('MusicPage on an iPhone', () => {
  const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';

  it('adds what the system picker stored, asking for audio files; a failed pick is told', async () => {
    const phone = collectionsBackend();
    const records = [
      { hash: sha('p1'), name: 'one.m4a', type: 'audio/mp4', size: 2 },
      { hash: sha('p2'), name: 'two.flac', type: 'audio/flac', size: 2 },
    ];
    phone.commands.set('files_pick', () => records);
    playlists = PLAYLISTS;
    const harness = await openHarness(phone, { viewport: { width: 1200, height: 800 }, userAgent: IPHONE });
    try {
      const at = (id: string) => harness.page.locator(`[data-testid="${id}"]`);
      await harness.page.evaluate(() => {
        const h = (window as any).harness;
        h.setFeature('music', true);
        h.view.getState().setView('music');
      });
      await at(`playlist-item-${short(0x54)}`).click();
      await at('add-track-button').click();
      const pushed = () => phone.frames.filter((f) => f.op === 'document.edit').map((f) => (plain(f.args) as any[])[2].$push.tracks);
      await expect.poll(pushed).toEqual([
        { title: 'one', artist: '', file: { hash: sha('p1'), name: 'one.m4a', type: 'audio/mp4' } },
        { title: 'two', artist: '', file: { hash: sha('p2'), name: 'two.flac', type: 'audio/flac' } },
      ]);
      expect(phone.invocations.filter((i) => i.cmd === 'files_pick').map((i) => i.args)).toEqual([{ multiple: true, filters: ['mp3', 'm4a', 'aac', 'wav', 'flac', 'ogg'] }]);

      phone.commands.set('files_pick', () => {
        throw 'dialog closed';
      });
      await at('add-track-button').click();
      await expect
        .poll(() => harness.page.evaluate(() => (window as any).harness.toast().items.map((t: { message: string }) => t.message)))
        .toEqual(['Upload failed']);
      expect(await at('add-track-button').isDisabled()).toBe(false);
    } finally {
      await harness.close();
    }
  });
});
