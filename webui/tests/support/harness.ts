// The application in Chromium with handles on its stores: the built page's
// document (its styles, fonts and floor check) with the page's own script
// replaced by tests/browser/fixtures/app-harness.tsx, behind the fake shell.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { BrowserContextOptions, Page } from 'playwright-core';
import { launchChromium } from './browser';
import { bundleScript } from './probe';
import { distDir } from './dist';
import { FakeBackend } from './fake-backend';
import { serveFakeShell, type FakeShellServer } from './fake-shell-server';

const entry = join(dirname(fileURLToPath(import.meta.url)), '../browser/fixtures/app-harness.tsx');
let bundle: Promise<string> | undefined;

export const HARNESS_PATH = '/harness.html';
const SCRIPT_PATH = '/harness.js';

/** Serves the built page at "/" and the harness at HARNESS_PATH in front of `backend`. */
export async function serveHarness(backend: FakeBackend): Promise<FakeShellServer> {
  bundle ??= bundleScript(entry);
  const script = await bundle;
  const dist = distDir();
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
    .replace(/<script type="module"[^>]*><\/script>/, '')
    // A classic script at the end of the body, after the floor check. A file
    // of its own rather than inline: the browser then parses and compiles its
    // megabytes beside the document instead of scanning them as markup, a
    // good part of each harness's start.
    .replace('</body>', () => `<script src="${SCRIPT_PATH}"></script></body>`);
  const server = await serveFakeShell(dist, backend);
  server.addFile(SCRIPT_PATH, script);
  server.addDocument(HARNESS_PATH, html);
  return server;
}

export interface OpenHarnessOptions {
  viewport?: BrowserContextOptions['viewport'];
  /** Lets the page read and write the system clipboard, for paste checks. */
  clipboard?: boolean;
  /** The browser's user-agent text, for the page's platform flags. */
  userAgent?: string;
  /** Installs the browser's fake clock at this time before the page loads, so a test can stop it. */
  clock?: Date;
}

/** The harness in a browser of its own, loaded and laid out, in front of `backend`. */
export async function openHarness(
  backend: FakeBackend,
  options: OpenHarnessOptions = {},
): Promise<{ page: Page; close: () => Promise<void>; server: FakeShellServer }> {
  const browser = await launchChromium();
  const server = await serveHarness(backend);
  const close = async () => {
    await browser.close();
    await server.close();
  };
  try {
    const context = await browser.newContext({
      ...(options.viewport ? { viewport: options.viewport } : {}),
      ...(options.userAgent ? { userAgent: options.userAgent } : {}),
    });
    if (options.clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    const page = await context.newPage();
    if (options.clock) await page.clock.install({ time: options.clock });
    await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
    await page.locator('#layout').waitFor({ timeout: 20_000 });
    return { page, close, server };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Keeps every toast message the harness shows from now on in
 * `window.shownToasts`, in order, so a check can read toasts that were
 * already dismissed; the list can be emptied between cases.
 */
export async function recordToasts(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any;
    w.shownToasts = [];
    w.harness.view.subscribe((s: any, prev: any) => {
      for (const t of s.toast.items) if (!prev.toast.items.includes(t)) w.shownToasts.push(t.message);
    });
  });
}

/** Drops files on the window as the browser reports a drop: a DataTransfer of File objects. */
export function dropFiles(page: Page, files: { name: string; text: string; type: string }[]): Promise<void> {
  return page.evaluate((list) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([f.text], f.name, { type: f.type }));
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);
}
