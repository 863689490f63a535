// How a browser file sets up what its cases run against, written once. Each
// helper is called where hooks are registered (a file's top level or a
// describe block) and ends what it started after the cases, or at once when
// a later step of its set-up fails:
//   - useHarnessBrowser: one Chromium for the file's cases, each case opening
//     the harness behind a fake shell of its own (tests/support/harness.ts);
//   - useHarness: the harness in a browser of its own, opened once for the
//     cases;
//   - useSession: one page of a Chromium of its own on a program behind the
//     shell (the real program, or the fake page server), loaded as the file
//     asks (the application laid out, the probe, or a probe of its own).
/* eslint-disable @typescript-eslint/no-explicit-any */
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Browser, BrowserContext, BrowserContextOptions, Page } from 'playwright-core';
import { launchChromium } from './browser';
import { distDir } from './dist';
import { FakeBackend } from './fake-backend';
import { serveFakeShell, type FakeShellServer } from './fake-shell-server';
import { HARNESS_PATH, openHarness, serveHarness, type OpenHarnessOptions } from './harness';
import { addProbe, bundleScript } from './probe';

/** Local-storage entries present before the page's own scripts run. */
export type Stored = Record<string, string>;

export interface HarnessPageOptions {
  /** The page's browser context: viewport, user agent, touch, scale. */
  context?: BrowserContextOptions;
  /** Runs on the new context before its page is opened (permissions, init scripts). */
  prepare?(context: BrowserContext): Promise<void>;
  stored?: Stored;
  /** Installs the browser's fake clock before the page loads, at this time when one is given. */
  clock?: boolean | Date;
  /** Waits until the application is laid out (the default); false: only until the page has loaded. */
  layout?: boolean;
}

export interface HarnessPage {
  page: Page;
  context: BrowserContext;
  server: FakeShellServer;
}

export interface HarnessBrowser {
  /** Serves the harness in front of `fake` and loads it in a context of its own. */
  open(fake: FakeBackend, options?: HarnessPageOptions): Promise<HarnessPage>;
}

/**
 * Launches the file's browser before its first case and closes it, with
 * every server its cases opened, after the last. With `closeEachCase` each
 * case's contexts and servers end with the case instead: a page left open
 * goes on running its players and polls beside every later case.
 * Called at the top of a file (or of a describe block), where hooks are
 * registered.
 */
export function useHarnessBrowser(options: { closeEachCase?: boolean } = {}): HarnessBrowser {
  let browser: Browser | undefined;
  const servers: FakeShellServer[] = [];
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    browser = await launchChromium();
  });
  if (options.closeEachCase) {
    afterEach(async () => {
      for (const c of contexts.splice(0)) await c.close();
      for (const s of servers.splice(0)) await s.close();
    });
  }
  afterAll(async () => {
    await browser?.close();
    for (const s of servers) await s.close();
  });

  return {
    async open(fake, how = {}) {
      const server = await serveHarness(fake);
      servers.push(server);
      const context = await browser!.newContext(how.context);
      if (options.closeEachCase) contexts.push(context);
      await how.prepare?.(context);
      const page = await context.newPage();
      if (how.stored) await page.addInitScript(storeEntries, how.stored);
      if (how.clock) await page.clock.install(how.clock instanceof Date ? { time: how.clock } : undefined);
      await page.goto(server.origin + HARNESS_PATH, { waitUntil: 'load' });
      if (how.layout !== false) await page.locator('#layout').waitFor({ timeout: 20_000 });
      return { page, context, server };
    },
  };
}

function storeEntries(entries: Stored) {
  for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
}

/**
 * Opens the harness in front of `backend` (or of what it returns, for a
 * backend made in an earlier hook) before the cases of the file or describe
 * block it is called in, hands the page to `opened` (which keeps what the
 * cases use and takes any further steps of the set-up), and closes it after
 * them.
 */
export function useHarness(
  backend: FakeBackend | (() => FakeBackend),
  options: OpenHarnessOptions,
  opened: (harness: { page: Page; server: FakeShellServer }) => void | Promise<void>,
): void {
  let close: (() => Promise<void>) | undefined;
  beforeAll(async () => {
    const harness = await openHarness(typeof backend === 'function' ? backend() : backend, options);
    ({ close } = harness);
    await opened(harness);
  });
  afterAll(async () => {
    await close?.();
  });
}

/** A program behind the shell that a page can be opened on. */
export interface Target {
  /** The address the shell gives the page. */
  url: string;
  close(): Promise<void>;
}

/** A target whose log the page's webui_log lines reach. */
export interface LoggedTarget extends Target {
  /** The program's log lines so far. */
  logLines(): string[];
}

/** The fake page server in front of an empty fake backend. */
export async function fakePageServer(): Promise<LoggedTarget> {
  const server = await serveFakeShell(distDir(), new FakeBackend());
  return { url: server.origin + '/', logLines: () => server.backend.logs, close: () => server.close() };
}

export interface SessionOptions {
  /** The page's browser context: viewport, user agent. */
  context?: BrowserContextOptions;
  stored?: Stored;
  /** Collects the text of every console error of the page. */
  consoleErrors?: string[];
  /** Adds listeners to the page and its context before the page loads. */
  listen?(page: Page, context: BrowserContext): void;
  /**
   * What the page is loaded as: 'app', the application, waited for until it
   * is laid out; 'probe', the page with the shared probe added; or a probe
   * of the file's own, built from this module and run once the shell's
   * script is there (within `shellTimeout`, 10 s by default).
   */
  load: 'app' | 'probe' | { script: string; shellTimeout?: number };
}

export interface Session<T extends Target> {
  target: T;
  browser: Browser;
  context: BrowserContext;
  page: Page;
  /** Closes the browser, then the target. */
  close(): Promise<void>;
}

/** Starts `target`, then a Chromium of its own with one page on it, loaded as `options.load` says. */
async function openSession<T extends Target>(start: () => Promise<T>, options: SessionOptions): Promise<Session<T>> {
  const { load } = options;
  // Built while the target starts.
  const script = typeof load === 'object' ? bundleScript(load.script) : undefined;
  script?.catch(() => {});
  const target = await start();
  let browser: Browser | undefined;
  const close = async () => {
    await browser?.close();
    await target.close();
  };
  try {
    browser = await launchChromium();
    const context = await browser.newContext(options.context);
    if (options.stored) await context.addInitScript(storeEntries, options.stored);
    const page = await context.newPage();
    const errors = options.consoleErrors;
    if (errors) {
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
    }
    options.listen?.(page, context);
    await page.goto(target.url, { waitUntil: 'load' });
    if (load === 'app') {
      await page.locator('#layout').waitFor({ timeout: 60_000 });
    } else if (load === 'probe') {
      await addProbe(page);
    } else {
      await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: load.shellTimeout ?? 10_000 });
      await page.addScriptTag({ content: await script });
    }
    return { target, browser, context, page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Opens a session before the cases of the file or describe block it is
 * called in, hands it to `opened` (which keeps what the cases use and takes
 * any further steps of the set-up), and closes it after them.
 */
export function useSession<T extends Target>(
  start: () => Promise<T>,
  options: SessionOptions,
  opened: (session: Session<T>) => void | Promise<void>,
): void {
  let session: Session<T> | undefined;
  beforeAll(async () => {
    session = await openSession(start, options);
    await opened(session);
  });
  afterAll(async () => {
    await session?.close();
  });
}

/** The settings view on a connection of its own (fixtures/settings-probe.tsx), a probe for `load`. */
export const SETTINGS_PROBE = join(dirname(fileURLToPath(import.meta.url)), '../browser/fixtures/settings-probe.tsx');

/** Connects the settings probe a session loaded and shows its view. */
export async function showSettingsProbe(page: Page): Promise<void> {
  expect(await page.evaluate(() => (window as any).settings.connect())).toBe(true);
  await page.evaluate(() => (window as any).settings.show());
}
