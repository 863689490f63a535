// The application shell in Chromium, with handles on its stores (the
// harness): the navigation and its badges, the theme button, settings
// requests, the modal host, toasts, the confirm dialog, the two-pane layout
// and the value tree.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/browser';
import { distDir } from '../support/dist';
import { FakeBackend } from '../support/fake-backend';
import type { FakeShellServer } from '../support/fake-shell-server';
import { HARNESS_PATH, serveHarness } from '../support/harness';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
// As the core lists them: every record says whether it is one's own.
const me = { uid: bytes(1), name: 'Me', privkey: true, hosts: [] };
const friend = { uid: bytes(2), name: 'Friend', privkey: false };

function backend(): FakeBackend {
  return new FakeBackend()
    .answer('locale.set', null)
    .answer('core.status', { connected: true, login: 'normal' })
    .answer('identity.list', [me, friend])
    .answer('host.get', { hid: bytes(9) })
    .answer('sync.stopped', [])
    .answer('transfer.list', {})
    .answer('peers.online', [])
    .answer('peer.self', { hid: bytes(9), sid: bytes(8) })
    .answer('discussion.list', [])
    .answer('readCursor.list', [])
    .answer('invite.list', [])
    .answer('profile.get', { name: 'Me' })
    .answer('identity.get', null);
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

interface OpenOptions {
  fake?: FakeBackend;
  userAgent?: string;
  width?: number;
  /** Local-storage entries present before the page loads. */
  stored?: Record<string, string>;
}

async function open(options: OpenOptions = {}): Promise<{ page: Page; fake: FakeBackend }> {
  const fake = options.fake ?? backend();
  const server = await serveHarness(fake);
  servers.push(server);
  const context = await browser.newContext({ userAgent: options.userAgent ?? LINUX, viewport: { width: options.width ?? 1200, height: 800 } });
  const page = await context.newPage();
  if (options.stored) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.stored);
  }
  await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
  await page.locator('#layout').waitFor({ timeout: 20_000 });
  return { page, fake };
}

const allFeatures = Object.fromEntries(['forums', 'channels', 'discover', 'music', 'presentations', 'backup', 'gate'].map((f) => [`quorin.feature.${f}`, '1']));
const testids = (page: Page, within: string) =>
  page.locator(`${within} > .nav-item`).evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));

describe('navigation', () => {
  it('folds the 12 items of a 390 px window into four and "More", which carries a hidden badge', async () => {
    const fake = backend().answer('invite.list', [
      { status: 'pending', invitee: bytes(1) },
      { status: 'pending', invitee: bytes(1) },
      // Sent by the user to a contact: not waiting for the user.
      { status: 'pending', invitee: bytes(2) },
      { status: 'accepted', invitee: bytes(1) },
    ]);
    const { page } = await open({ fake, width: 390, stored: allFeatures });
    expect(await testids(page, '#nav')).toEqual(['nav-gettingStarted', 'nav-discussions', 'nav-channels', 'nav-forums', 'nav-more']);
    const more = page.locator('[data-testid="nav-more"]');
    await expect.poll(() => more.locator('.nav-badge').textContent(), { timeout: 10_000 }).toBe('2');
    await more.click();
    const popup = page.locator('[data-testid="nav-more-popup"]');
    expect(await testids(page, '[data-testid="nav-more-popup"]')).toEqual([
      'nav-discover',
      'nav-music',
      'nav-albums',
      'nav-presentations',
      'nav-gate',
      'nav-people',
      'nav-workspaces',
      'nav-settings',
    ]);
    // The popup opens above the bar.
    const [popupBottom, barTop] = await page.evaluate(() => [
      document.querySelector('[data-testid="nav-more-popup"]')!.getBoundingClientRect().bottom,
      document.getElementById('nav')!.getBoundingClientRect().top,
    ]);
    expect(popupBottom).toBeLessThanOrEqual(barTop + 1);
    await popup.locator('[data-testid="nav-people"]').click();
    expect(await popup.count()).toBe(0);
    expect(await page.evaluate(() => (window as any).harness.state().view)).toBe('people');
    expect(await more.getAttribute('class')).toContain('active');
    await more.click();
    await page.locator('[data-testid="nav-more-close"]').click();
    expect(await popup.count()).toBe(0);
    await page.context().close();
  });

  it('shows every item in a wide window, settings apart, and the getting-started view once', async () => {
    const { page } = await open({ stored: allFeatures });
    expect(await testids(page, '#nav .nav-group:first-child')).toHaveLength(11);
    expect(await testids(page, '#nav .nav-bottom')).toEqual(['nav-settings']);
    // Every rail label reads as the entry's name and stays inside its button.
    const labels = await page.locator('#nav .nav-item').evaluateAll((items) =>
      items.map((item) => {
        const label = item.querySelector('.nav-label')!;
        const [box, within] = [label.getBoundingClientRect(), item.getBoundingClientRect()];
        return [label.textContent!.replace(/\u00ad/g, ''), label.scrollWidth <= label.clientWidth && box.left >= within.left && box.right <= within.right];
      }),
    );
    expect(labels.map(([text]) => text)).toContain('Presentations');
    expect(labels.filter(([, fits]) => !fits)).toEqual([]);
    await expect.poll(() => page.evaluate(() => (window as any).harness.state().view), { timeout: 10_000 }).toBe('getting-started');
    await page.locator('[data-testid="nav-albums"]').click();
    await page.locator('[data-testid="albums-page"]').waitFor();
    expect(await page.locator('[data-testid="nav-albums"]').getAttribute('title')).toBeTruthy();
    // The checklist going off and on again does not move the view a second time.
    await page.evaluate(() => {
      const h = (window as any).harness;
      const uid = h.main.getState().identity.uid.toString();
      h.gettingStarted.dismiss(uid);
      h.gettingStarted.reopen(uid);
    });
    expect(await page.locator('[data-testid="nav-gettingStarted"]').count()).toBe(1);
    expect(await page.evaluate(() => (window as any).harness.state().view)).toBe('albums');
    // A view without a screen says so.
    await page.evaluate(() => (window as any).harness.view.getState().setView('no-such-view'));
    expect(await page.locator('[data-testid="no-view"]').textContent()).toBe('Nothing to show here.');
    await page.context().close();
  });

  it('hides the beta views and getting started when they are off or done', async () => {
    const fake = backend().answer('identity.list', [{ ...me, hosts: [1, 2] }, friend]).answer('discussion.list', [{}]);
    const { page } = await open({ fake });
    expect(await testids(page, '#nav .nav-group:first-child')).toEqual(['nav-discussions', 'nav-albums', 'nav-people', 'nav-workspaces']);
    await page.context().close();
  });

  it('counts unread chats: a message without a cursor, or newer than it; never one without messages; at most 500', async () => {
    const discussions = [
      { hash: bytes(0x11), latestMessageTime: 100 },
      { hash: bytes(0x12) },
      { hash: bytes(0x13), latestMessageTime: 100 },
      { hash: bytes(0x14), latestMessageTime: 200 },
    ];
    const cursors = [
      { discussionHash: bytes(0x13), lastReadTime: 100 },
      { discussionHash: bytes(0x14), lastReadTime: 150 },
    ];
    const fake = backend()
      .method('discussion.list', (call) => {
        const [, opts] = call.args as [unknown, { limit: number }];
        call.ack(opts.limit === 1 ? [] : discussions);
      })
      .answer('readCursor.list', cursors);
    const { page } = await open({ fake });
    const badge = page.locator('[data-testid="nav-discussions"] .nav-badge');
    await expect.poll(() => badge.textContent(), { timeout: 10_000 }).toBe('2');
    const asked = fake.frames.filter((f) => f.op === 'discussion.list' && (f.args as any[])[1].limit !== 1);
    expect(asked[0].args).toEqual([bytes(1), { limit: 500 }]);

    // 600 unread discussions: the backend gives the 500 asked for.
    const many = Array.from({ length: 600 }, (_, i) => ({ hash: new Uint8Array(32).fill(i % 256).map((b, j) => (j === 0 ? i >> 8 : b)), latestMessageTime: 5 }));
    fake.method('discussion.list', (call) => {
      const [, opts] = call.args as [unknown, { limit: number }];
      call.ack(many.slice(0, opts.limit));
    });
    fake.emit('document.changed');
    await expect.poll(() => badge.textContent(), { timeout: 10_000 }).toBe('500');

    // An error leaves the count as it was.
    fake.method('readCursor.list', (call) => call.err(500, 'down'));
    fake.emit('document.changed');
    await fake.until(() => fake.frames.filter((f) => f.op === 'readCursor.list').length >= 3);
    expect(await badge.textContent()).toBe('500');
    await page.context().close();
  });
});

describe('top bar', () => {
  it('cycles the theme light -> dark -> system -> light and stores the last', async () => {
    const { page } = await open({ stored: { 'quorin-theme': 'light' } });
    const button = page.locator('[data-testid="topbar-theme"]');
    expect(await button.getAttribute('title')).toBe('Theme: light');
    const seen: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      await button.click();
      seen.push(await page.evaluate(() => document.documentElement.getAttribute('data-theme')));
    }
    expect(seen).toEqual(['dark', null, 'light']);
    expect(await button.getAttribute('title')).toBe('Theme: light');
    expect(await page.evaluate(() => localStorage.getItem('quorin-theme'))).toBe('light');
    await page.context().close();
  });

  it('leaves the maximize button as it is when the shell refuses', async () => {
    const { page } = await open();
    const button = page.locator('[data-testid="window-maximize"]');
    await button.click();
    // The refusal settles within the click's own task; any re-render it caused
    // would be painted by the next frame, and a task after that sees it.
    await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    expect(await button.getAttribute('title')).toBe('Maximize');
    await page.context().close();
  });

  it('is not shown to a phone, whose modals open without the extra backdrop', async () => {
    const { page } = await open({ userAgent: IPHONE, width: 390 });
    expect(await page.locator('#topbar').count()).toBe(0);
    await page.evaluate(() => (window as any).harness.openModal('nested'));
    await page.locator('[data-testid="modal-body-1"]').waitFor();
    expect(await page.locator('.modal-backdrop').count()).toBe(0);
    expect(await page.locator('[data-testid="modal"]').evaluate((d) => d.matches(':modal'))).toBe(true);
    await page.context().close();
  });
});

describe('view store', () => {
  it('opens a settings section from any view with the aside closed', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const h = (window as any).harness;
      h.view.getState().setView('people');
      h.pushAside('details');
    });
    await page.locator('[data-testid="aside-node"]').waitFor();
    expect(await page.locator('#layout').getAttribute('class')).toBe('aside');
    await page.evaluate(() => (window as any).harness.view.getState().openSettings('trash'));
    // The settings view takes the requested section and clears the request.
    await page.locator('[data-testid="settings-detail-trash"]').waitFor();
    expect(await page.evaluate(() => (window as any).harness.state())).toMatchObject({ view: 'settings', settingsSection: null, asideShow: false, asideStack: 0 });
    expect(await page.locator('#layout').getAttribute('class')).toBeNull();
    await page.context().close();
  });

  it('closes the aside when the navigation leaves its view, and keeps it on that view', async () => {
    const { page } = await open();
    await page.locator('[data-testid="nav-workspaces"]').click();
    await page.evaluate(() => (window as any).harness.pushAside('a workspace'));
    await page.locator('[data-testid="aside-node"]').waitFor();
    await page.locator('[data-testid="nav-workspaces"]').click();
    expect(await page.evaluate(() => (window as any).harness.state())).toMatchObject({ view: 'workspaces', asideShow: true, asideStack: 1 });
    await page.locator('[data-testid="nav-albums"]').click();
    await page.locator('[data-testid="albums-page"]').waitFor();
    expect(await page.evaluate(() => (window as any).harness.state())).toMatchObject({ view: 'albums', asideShow: false, asideStack: 0 });
    expect(await page.locator('[data-testid="aside-node"]').count()).toBe(0);
    expect(await page.locator('#layout').getAttribute('class')).toBeNull();
    await page.context().close();
  });

  it('pops and empties the aside with its buttons', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const h = (window as any).harness;
      h.pushAside('first');
      h.pushAside('second');
    });
    expect(await page.locator('[data-testid="aside-node"]').textContent()).toBe('second');
    await page.locator('[data-testid="aside-back"]').click();
    expect(await page.locator('[data-testid="aside-node"]').textContent()).toBe('first');
    await page.locator('[data-testid="aside-close"]').click();
    expect(await page.evaluate(() => (window as any).harness.state())).toMatchObject({ asideShow: false, asideStack: 0 });
    await page.context().close();
  });
});

describe('modal host', () => {
  let page: Page;

  beforeAll(async () => {
    ({ page } = await open());
  });

  afterAll(async () => {
    await page?.context().close();
  });

  it('shows only the inner of two modals, and the outer again once it closes', async () => {
    await page.evaluate(() => (window as any).harness.openModal('nested'));
    await page.locator('[data-testid="open-inner-1"]').click();
    await page.locator('[data-testid="modal-body-2"]').waitFor();
    expect(await page.locator('[data-testid="modal-body-1"]').count()).toBe(0);
    expect(await page.locator('.modal-backdrop').count()).toBe(1);
    await page.locator('[data-testid="modal-close"]').click();
    await page.locator('[data-testid="modal-body-1"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="modal"]').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => (window as any).harness.view.getState().modal.show)).toBe(false);
  });

  it('shows the crash text for a modal that fails to render, and the rest keeps working', async () => {
    await page.evaluate(() => (window as any).harness.openModal('crash'));
    const crashed = page.locator('[data-testid="modal-crashed"]');
    await crashed.waitFor();
    expect(await crashed.locator('h2').textContent()).toBe('Something went wrong');
    expect(await crashed.locator('p').textContent()).toBe("This dialog hit an error and couldn't render. You can close it and keep using the app.");
    expect(await crashed.locator('pre').textContent()).toBe('the content broke');
    await page.locator('[data-testid="modal-close"]').click();
    await page.locator('[data-testid="modal"]').waitFor({ state: 'detached' });
    await page.locator('[data-testid="nav-people"]').click();
    expect(await page.evaluate(() => (window as any).harness.state().view)).toBe('people');
    // A fresh entry starts with a clean boundary.
    await page.evaluate(() => (window as any).harness.openModal('nested'));
    await page.locator('[data-testid="modal-body-1"]').waitFor();
    await page.keyboard.press('Escape');
  });

  // What the modal host gives every dialog: the content inset from the
  // dialog's border, one field per row with its label above it, text areas
  // in the page's font, the buttons together at the end, and no icon drawn
  // as an emoji. Viewers fill their dialog with the picture instead.
  const VIEWERS = ['ImageViewer', 'VideoViewer', 'PresentationViewer'];
  // Dialogs that end in buttons that act on the dialog as a whole.
  const WITH_BUTTONS = [
    'AlwaysOnPanel', 'ChannelComposer', 'Composer', 'CrossPostDialog', 'DirectAddModal', 'DiscussionComposer', 'GateAskDialog',
    'NewForumDialog', 'NewPostDialog', 'ProfileEdit', 'TransferOwnership', 'VideoPostComposer', 'WorkspaceComposer',
    'WorkspacePublicComposer', 'WorkspaceRules',
  ];

  it('lays out every dialog a screen can open the one way, at 1200 and 700 px', async () => {
    const map = JSON.parse(readFileSync(join(distDir(), 'app-map.json'), 'utf8')) as { states: { id: string; kind: string }[] };
    const modals = map.states.filter((s) => s.kind === 'modal').map((s) => s.id.slice('modal:'.length)).sort();
    const names: string[] = await page.evaluate(() => (window as any).harness.dialogs.names());
    // The app map lists every dialog the screens open; each is drawn here.
    expect([...names].sort()).toEqual(modals);
    const faults: Record<string, string[]> = {};
    for (const width of [1200, 700]) {
      await page.setViewportSize({ width, height: 800 });
      for (const name of names) {
        await page.evaluate((n) => (window as any).harness.dialogs.open(n), name);
        await page.locator('dialog[open] .modal-content > *').first().waitFor();
        const found = await page.evaluate(dialogFaults, { viewer: VIEWERS.includes(name), buttons: WITH_BUTTONS.includes(name) });
        if (found.length) faults[`${name} at ${width} px`] = found;
      }
    }
    await page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());
    await page.setViewportSize({ width: 1200, height: 800 });
    expect(faults).toEqual({});
  });
});

/** Runs in the page: what keeps the open dialog from the one layout, as short texts. */
function dialogFaults({ viewer, buttons }: { viewer: boolean; buttons: boolean }): string[] {
  const faults: string[] = [];
  const dialog = document.querySelector('dialog[open]')!;
  const content = dialog.querySelector<HTMLElement>('.modal-content')!;
  const name = (el: Element) =>
    el.getAttribute('data-testid') ?? `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.split(' ')[0] : ''}`;
  const shown = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  // No icon drawn with an emoji: the web view may have no font for it.
  const pictograph = /\p{Extended_Pictographic}|\uFE0F/u;
  for (const el of [dialog, ...dialog.querySelectorAll('*')]) {
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
    for (const text of [own, el.getAttribute('title') ?? '', el.getAttribute('aria-label') ?? '']) {
      if (pictograph.test(text)) faults.push(`an emoji in ${name(el)}: ${text.trim()}`);
    }
  }
  if (viewer) return faults;

  const INSET = 12;
  const box = dialog.getBoundingClientRect();
  const style = getComputedStyle(content);
  for (const side of ['Top', 'Right', 'Bottom', 'Left'] as const) {
    if (parseFloat(style[`padding${side}`]) < INSET) faults.push(`content padding ${side.toLowerCase()} ${style[`padding${side}`]}`);
  }
  const parts = [...content.querySelectorAll('input, textarea, select, button, label, h1, h2, h3, p, li')].filter(shown);
  for (const el of parts) {
    const r = el.getBoundingClientRect();
    if (r.left < box.left + INSET - 0.5 || r.right > box.right - INSET + 0.5) faults.push(`${name(el)} reaches the border`);
  }
  const fields = parts.filter((el) => el.matches('textarea, select, input:not([type="checkbox"], [type="radio"], [type="range"])'));
  // The dialog's own box: on a narrow window the host centres it in the
  // dialog rather than stretching it.
  const own = content.firstElementChild!;
  const ownRight = own.getBoundingClientRect().right - parseFloat(getComputedStyle(own).paddingRight);
  for (const [i, a] of fields.entries()) {
    const ra = a.getBoundingClientRect();
    if (!a.matches('select') && ra.right < ownRight - 1) faults.push(`${name(a)} stops short of its row's end`);
    for (const b of fields.slice(i + 1)) {
      const rb = b.getBoundingClientRect();
      if (ra.top < rb.bottom - 1 && rb.top < ra.bottom - 1) faults.push(`${name(a)} and ${name(b)} share a row`);
    }
    // The label's own words stand above the field.
    const label = a.closest('label') ?? (a.id ? content.querySelector(`label[for="${a.id}"]`) : null);
    if (label) {
      const words = [...label.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '')
        ?? [...label.children].find((c) => !c.contains(a) && c.textContent!.trim() !== '' && !c.matches('input, textarea, select'));
      if (words) {
        const range = document.createRange();
        range.selectNodeContents(words);
        if (range.getBoundingClientRect().bottom > ra.top + 1) faults.push(`the label of ${name(a)} is not above it`);
      }
    }
    if (a.matches('textarea') && getComputedStyle(a).fontFamily !== getComputedStyle(document.documentElement).fontFamily) {
      faults.push(`${name(a)} is set in ${getComputedStyle(a).fontFamily}`);
    }
  }
  if (buttons) {
    const rows = [...content.querySelectorAll('.form-buttons')].filter(shown);
    const row = rows[rows.length - 1];
    if (!row) faults.push('no row of buttons at the end');
    else {
      const last = [...row.querySelectorAll('button')].filter(shown).pop();
      if (!last || Math.abs(last.getBoundingClientRect().right - ownRight) > 1) faults.push('the buttons are not at the end of their row');
      const below = parts.filter((el) => !row.contains(el) && el.getBoundingClientRect().top >= row.getBoundingClientRect().bottom);
      if (below.length) faults.push(`${below.map(name).join(', ')} below the buttons`);
    }
  }
  return faults;
}

/** Stops the browser's clock a moment from now; the start-up must be over (the shell's transport needs it running). */
async function stopClock(page: Page): Promise<void> {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

async function openWithClock(options: OpenOptions = {}): Promise<{ page: Page; fake: FakeBackend }> {
  const fake = options.fake ?? backend();
  const server = await serveHarness(fake);
  servers.push(server);
  const context = await browser.newContext({ userAgent: LINUX, viewport: { width: options.width ?? 1200, height: 800 } });
  const page = await context.newPage();
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
  await page.locator('#layout').waitFor({ timeout: 20_000 });
  await stopClock(page);
  return { page, fake };
}

describe('toasts and dialogs', () => {
  const toastTypes = (page: Page) => page.locator('[data-testid="toast-container"] > .toast').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
  const errorDialog = (page: Page) => page.locator('[data-testid="toast-error-dialog"]');

  it('opens the error dialog at once, lets success go after 3,000 ms and info after 5,000, and keeps the error until OK', async () => {
    const { page } = await openWithClock();
    await page.evaluate(() => {
      const toast = (window as any).harness.toast();
      toast.success('Saved');
      toast.error('It broke');
      toast.show('Note');
    });
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('[data-testid="toast-error-message"]').textContent()).toBe('It broke');
    expect(await toastTypes(page)).toEqual(['toast-success', 'toast-info']);
    await page.clock.runFor(2999);
    expect(await toastTypes(page)).toEqual(['toast-success', 'toast-info']);
    await page.clock.runFor(2);
    await expect.poll(() => toastTypes(page)).toEqual(['toast-info']);
    await page.clock.runFor(2000);
    await page.locator('[data-testid="toast-container"]').waitFor({ state: 'detached' });
    await page.clock.runFor(60_000);
    expect(await errorDialog(page).count()).toBe(1);
    await page.locator('[data-testid="toast-error-dismiss"]').click();
    await errorDialog(page).waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('opens the second of two errors only after the first is acknowledged', async () => {
    const { page } = await openWithClock();
    await page.evaluate(() => {
      const toast = (window as any).harness.toast();
      toast.error('First');
      toast.error('Second');
    });
    const message = errorDialog(page).locator('[data-testid="toast-error-message"]');
    await expect.poll(() => message.textContent()).toBe('First');
    expect(await errorDialog(page).count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => message.textContent()).toBe('Second');
    await page.locator('[data-testid="toast-error-close"]').click();
    await errorDialog(page).waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('closes an error shown with show by itself after 5,000 ms', async () => {
    const { page } = await openWithClock();
    await page.evaluate(() => (window as any).harness.toast().show('Passing trouble', 'error'));
    await errorDialog(page).waitFor();
    await page.clock.runFor(4999);
    expect(await errorDialog(page).count()).toBe(1);
    await page.clock.runFor(2);
    await errorDialog(page).waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('offers details for null details, none for missing ones, and shows them in their own dialog', async () => {
    const { page } = await openWithClock();
    await page.evaluate(() => {
      const toast = (window as any).harness.toast();
      toast.show('With null', 'info', null);
      toast.show('Without');
      toast.show('With a record', 'success', { code: 7, msg: 'why' });
    });
    const toasts = page.locator('[data-testid="toast-container"] > .toast');
    await expect.poll(() => toasts.count()).toBe(3);
    expect(await toasts.evaluateAll((els) => els.map((e) => !!e.querySelector('[data-testid="toast-details"]')))).toEqual([true, false, true]);
    await toasts.nth(2).locator('[data-testid="toast-details"]').click();
    const details = page.locator('[data-testid="toast-details-dialog"]');
    await details.waitFor();
    expect(await details.locator('h2').textContent()).toBe('Success details');
    expect(await details.locator('[data-testid="json-tree"]').textContent()).toContain('msg: "why"');
    await page.locator('[data-testid="toast-details-ok"]').click();
    await details.waitFor({ state: 'detached' });
    // The toast keeps its own timer and buttons.
    expect(await toasts.count()).toBe(3);
    await page.context().close();
  });

  it('reports an RPC error with the key text and the backend message, or returns false without one', async () => {
    const { page } = await openWithClock();
    const results = await page.evaluate(() => {
      const h = (window as any).harness;
      return [h.reportRpcError('rpcError.createForum', null), h.reportRpcError('rpcError.createForum', { code: 500, msg: 'boom' })];
    });
    expect(results).toEqual([false, true]);
    const message = errorDialog(page).locator('[data-testid="toast-error-message"]');
    await expect.poll(() => message.textContent()).toBe("Couldn't create the forum: boom");
    await page.locator('[data-testid="toast-error-dismiss"]').click();
    await page.evaluate(() => (window as any).harness.reportRpcError('rpcError.createForum', { code: 500 }));
    await expect.poll(() => message.textContent()).toBe("Couldn't create the forum: unknown error");
    // The whole record stays under the dialog's tree.
    expect(await errorDialog(page).locator('[data-testid="json-tree"]').textContent()).toContain('code: 500');
    await page.context().close();
  });

  it('answers false when the confirm dialog is closed with Escape, true when confirmed', async () => {
    const { page } = await openWithClock();
    const escaped = page.evaluate(() => (window as any).harness.confirm({ title: 'Leave?', message: 'You can come back.' }));
    const dialog = page.locator('[data-testid="confirm-dialog"]');
    await dialog.waitFor();
    expect(await dialog.locator('[data-testid="confirm-confirm"]').textContent()).toBe('Confirm');
    await page.keyboard.press('Escape');
    expect(await escaped).toBe(false);
    await dialog.waitFor({ state: 'detached' });
    const confirmed = page.evaluate(() => (window as any).harness.confirm({ title: 'Leave?', message: 'Sure?' }));
    await page.locator('[data-testid="confirm-confirm"]').click();
    expect(await confirmed).toBe(true);
    await page.context().close();
  });
});

describe('two panes', () => {
  it('shows the list alone at 700 px, the detail with a back button once chosen, and the list again on back', async () => {
    const { page } = await open({ width: 700 });
    await page.evaluate(() => (window as any).harness.showMasterDetail());
    const md = page.locator('#harness-root');
    await md.locator('[data-testid="md-item-Two"]').waitFor();
    expect(await md.locator('[data-testid="master-detail-detail"]').count()).toBe(0);
    await md.locator('[data-testid="md-item-Two"]').click();
    expect(await md.locator('[data-testid="md-detail-text"]').textContent()).toBe('Two');
    expect(await md.locator('[data-testid="master-detail-master"]').count()).toBe(0);
    await md.locator('[data-testid="master-detail-back"]').click();
    await md.locator('[data-testid="md-item-One"]').waitFor();
    expect(await md.locator('[data-testid="master-detail-detail"]').count()).toBe(0);
    await page.context().close();
  });

  it('shows a 320 px list beside the detail in a wide window, without a back button', async () => {
    const { page } = await open({ width: 1200 });
    await page.evaluate(() => (window as any).harness.showMasterDetail());
    const md = page.locator('#harness-root');
    await md.locator('[data-testid="md-item-One"]').click();
    expect(await md.locator('[data-testid="master-detail-master"]').evaluate((e) => e.getBoundingClientRect().width)).toBe(320);
    expect(await md.locator('[data-testid="md-detail-text"]').textContent()).toBe('One');
    expect(await md.locator('[data-testid="master-detail-back"]').count()).toBe(0);
    await page.context().close();
  });
});

describe('value tree and chips', () => {
  let page: Page;
  let fake: FakeBackend;
  const root = () => page.locator('#harness-root');

  beforeAll(async () => {
    ({ page, fake } = await openWithClock());
  });

  afterAll(async () => {
    await page?.context().close();
  });

  it('takes the copy mark away 1,500 ms after a click', async () => {
    await page.evaluate((h) => (window as any).harness.showChip(h), hex(0xab));
    await root().locator('[data-testid="hash-chip-copy"]').click();
    const mark = root().locator('[data-testid="hash-chip-copied"]');
    await mark.waitFor();
    await page.clock.runFor(1499);
    expect(await mark.count()).toBe(1);
    await page.clock.runFor(2);
    await mark.waitFor({ state: 'detached' });
    expect(await root().locator('button').first().getAttribute('title')).toBe(`${hex(0xab)}\nClick to copy`);
  });

  const leaves: [string, string, { chip: boolean; open: boolean; text?: string }][] = [
    ['a text of 64 hex characters', 'hex64', { chip: true, open: true }],
    ['a text of 63 hex characters', 'hex63', { chip: false, open: false, text: `"${'a'.repeat(63)}"` }],
    ['a 32-byte value', 'id32', { chip: true, open: true }],
    ['a 20-byte value', 'bytes20', { chip: true, open: false }],
    ['a number', 'number', { chip: false, open: false, text: '42' }],
    ['null', 'null', { chip: false, open: false, text: 'null' }],
  ];
  it.each(leaves)('shows %s', async (_name, kind, want) => {
    await page.evaluate((k) => {
      const h = (window as any).harness;
      const values: Record<string, unknown> = {
        hex64: 'AB'.repeat(32),
        hex63: 'a'.repeat(63),
        id32: h.identifier('cd'.repeat(32)),
        bytes20: h.bytes(Array.from({ length: 20 }, (_, i) => i)),
        number: 42,
        null: null,
      };
      h.clear();
      h.showTree({ v: values[k] });
    }, kind);
    const leaf = root().locator('[data-testid="json-leaf"]');
    await leaf.waitFor();
    expect({
      chip: await leaf.locator('[data-testid="hash-chip"]').count(),
      open: await leaf.locator('[data-testid="hash-chip-open"]').count(),
    }).toEqual({ chip: want.chip ? 1 : 0, open: want.open ? 1 : 0 });
    if (want.text !== undefined) expect(await leaf.textContent()).toBe(`v: ${want.text}`);
  });

  it('opens a hash through the open callback', async () => {
    await page.evaluate((h) => (window as any).harness.showTree([h]), 'ef'.repeat(32));
    await root().locator('[data-testid="hash-chip-open"]').click();
    expect(await page.evaluate(() => (window as any).harness.opened.at(-1))).toBe('ef'.repeat(32));
  });

  it('starts a record two levels down closed at depth limit 2, and a listed key closed at any depth', async () => {
    const openKeys = () =>
      root()
        .locator('[data-testid="json-node"]')
        .evaluateAll((els) => els.map((e) => `${e.getAttribute('data-key')}:${e.getAttribute('data-open')}`));
    await page.evaluate(() => (window as any).harness.showTree({ a: { b: { c: 1 } } }, 2));
    expect(await openKeys()).toEqual(['a:true', 'b:false']);
    expect(await root().locator('[data-testid="json-node"][data-key="b"]').textContent()).toBe('▸b: {1}');
    await page.evaluate(() => (window as any).harness.clear());
    await page.evaluate(() => (window as any).harness.showTree({ outer: { inner: { deep: { v: 1 } } }, inner: [1] }, 6, ['inner']));
    expect(await openKeys()).toEqual(['outer:true', 'inner:false', 'inner:false']);
  });

  it('names the own uid with " (you)" without asking, a contact by its name, and others through the backend', async () => {
    const before = fake.frames.length;
    await page.evaluate((u) => (window as any).harness.showPerson(u), hex(1));
    await expect.poll(() => root().textContent()).toBe('Me (you)');
    await page.evaluate((u) => (window as any).harness.showPerson(u), hex(2));
    await expect.poll(() => root().textContent()).toBe('Friend');
    expect(fake.frames.slice(before).filter((f) => f.op === 'profile.get' || f.op === 'identity.get')).toEqual([]);

    fake.answer('profile.get', null).answer('identity.get', { name: 'Stranger' });
    await page.evaluate((u) => (window as any).harness.showPerson(u), hex(3));
    await expect.poll(() => root().textContent()).toBe('Stranger');
    expect(fake.frames.slice(before).map((f) => [f.op, f.args])).toEqual([
      ['profile.get', [bytes(3)]],
      ['identity.get', [bytes(3)]],
    ]);
    fake.answer('identity.get', null);
    await page.evaluate((u) => (window as any).harness.showPerson(u), hex(4));
    await root().locator('[data-testid="hash-chip"]').waitFor();
  });
});
