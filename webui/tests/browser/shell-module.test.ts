// platform/shell in Chromium behind the shell's real page.js, with the fake
// page server: dropped files, window operations a browser window refuses, and
// a signal stream over the shell's channel.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { distDir } from '../support/dist';
import { launchChromium } from '../support/browser';
import { FakeBackend } from '../support/fake-backend';
import { serveFakeShell, type FakeShellServer } from '../support/fake-shell-server';
import { openWithProbe } from '../support/probe';

let server: FakeShellServer;
let browser: Browser;
let page: Page;
let pageErrors: string[];

beforeAll(async () => {
  server = await serveFakeShell(distDir(), new FakeBackend());
  browser = await launchChromium();
  page = await (await browser.newContext()).newPage();
  pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await openWithProbe(page, server.origin + '/');
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// One page for the file; each check starts with nothing seen.
beforeEach(async () => {
  pageErrors.length = 0;
  await page.evaluate(() => {
    (window as any).probe.drops.length = 0;
    (window as any).probe.errors.length = 0;
  });
});

describe('dropped files', () => {
  it('two files dropped anywhere give one "drop" event with both, and the browser opens neither', async () => {
    const result = await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['hello'], 'a.txt', { type: 'text/plain' }));
      dt.items.add(new File([new Uint8Array(300)], 'photo.png', { type: 'image/png' }));
      const target = document.getElementById('root') ?? document.body;
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      target.dispatchEvent(over);
      const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      target.dispatchEvent(drop);
      return { over: over.defaultPrevented, drop: drop.defaultPrevented, drops: (window as any).probe.drops };
    });
    expect(result).toEqual({
      over: true,
      drop: true,
      drops: [
        {
          type: 'drop',
          files: [
            { name: 'a.txt', size: 5, type: 'text/plain' },
            { name: 'photo.png', size: 300, type: 'image/png' },
          ],
        },
      ],
    });
    expect(new URL(page.url()).pathname).toBe('/');
  });

  it('leaves a drag of text alone', async () => {
    const result = await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'words');
      const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      document.body.dispatchEvent(drop);
      return { prevented: drop.defaultPrevented, drops: (window as any).probe.drops.length };
    });
    expect(result).toEqual({ prevented: false, drops: 0 });
  });
});

describe('window', () => {
  it('a refused operation resolves quietly and raises nothing', async () => {
    const result = await page.evaluate(async () => {
      const w = (window as any).probe.shell.appWindow;
      const answers = [await w.minimize(), await w.toggleMaximize(), await w.startDragging(), await w.isMaximized()];
      // Pressing the title bar asks to drag; the refusal stays quiet too.
      const bar = document.createElement('div');
      bar.setAttribute((window as any).probe.shell.DRAG_REGION, '');
      document.body.appendChild(bar);
      bar.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      // Commands are answered in the order sent: once a later one is
      // answered, the drag's refusal has been handled.
      await w.isMaximized();
      return { answers, errors: (window as any).probe.errors };
    });
    expect(result).toEqual({ answers: [undefined, undefined, undefined, false], errors: [] });
    expect(pageErrors).toEqual([]);
  });
});

describe('signals over the channel', () => {
  it('confirms the subscription and streams emitted signals in order', async () => {
    // The page's own start-up opens a channel too, and the backend keeps the
    // last one opened: on a busy machine the page's could come after ours and
    // take the signals from it. Ours is opened once the page's is.
    await server.backend.until(() => server.backend.invocations.some((i) => i.cmd === 'rpc_init'), 30_000);
    await page.evaluate(async () => {
      const service = new (window as any).probe.RpcService();
      await service.connect();
      (window as any).signals = [];
      service.requestCallback('signals', [], (_err: unknown, data: unknown, final: boolean) => {
        (window as any).signals.push({ data, final });
      });
    });
    await page.waitForFunction(() => (window as any).signals.length === 1);
    server.backend.emit('document.changed');
    server.backend.emit('peer.online', new Uint8Array(32).fill(5));
    await page.waitForFunction(() => (window as any).signals.length === 3);
    const signals = await page.evaluate(() =>
      (window as any).signals.map((s: any) => ({
        final: s.final,
        data: s.data.map((v: unknown) => (v instanceof Uint8Array ? `bytes ${v.length}` : v)),
      })),
    );
    expect(signals).toEqual([
      { final: false, data: ['ok'] },
      { final: false, data: ['document.changed'] },
      { final: false, data: ['peer.online', 'bytes 32'] },
    ]);
  });
});
