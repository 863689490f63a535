// The console mirror in Chromium behind the shell's page.js: a console call
// of the page reaches the program's log as one line, against the fake page
// server and, where the build names it, the real program.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { distDir } from '../support/dist';
import { launchChromium } from '../support/browser';
import { FakeBackend } from '../support/fake-backend';
import { serveFakeShell } from '../support/fake-shell-server';
import { openWithProbe } from '../support/probe';
import { realProgramAvailable, startRealProgram } from '../support/real-program';

interface Target {
  url: string;
  logLines(): string[];
  close(): Promise<void>;
}

async function fakeTarget(): Promise<Target> {
  const server = await serveFakeShell(distDir(), new FakeBackend());
  return { url: server.origin + '/', logLines: () => server.backend.logs, close: () => server.close() };
}

const targets: [string, () => Promise<Target>][] = [['fake page server', fakeTarget]];
if (realProgramAvailable()) targets.push(['real program', startRealProgram]);

describe.each(targets)('against the %s', (_name, start) => {
  let target: Target;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    target = await start();
    browser = await launchChromium();
    page = await (await browser.newContext()).newPage();
    await openWithProbe(page, target.url);
  });

  afterAll(async () => {
    await browser?.close();
    await target?.close();
  });

  it('writes a console call of the page as one log line', async () => {
    await page.evaluate(() => {
      (window as any).probe.consoleMirror.installConsoleMirror();
      console.warn('x', 1, 'a', { k: true });
    });
    await expect.poll(() => target.logLines().includes('[webui:warn] x 1 a {"k":true}'), { timeout: 10_000 }).toBe(true);
  });

  it('writes an uncaught error with where it happened', async () => {
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('thrown by the page');
      });
    });
    const prefix = '[webui:error] uncaught: Uncaught Error: thrown by the page ';
    await expect.poll(() => target.logLines().some((l) => l.startsWith(prefix)), { timeout: 10_000 }).toBe(true);
    const line = target.logLines().find((l) => l.startsWith(prefix))!;
    // The program may order the keys its own way.
    expect(JSON.parse(line.slice(prefix.length))).toMatchObject({
      lineno: expect.any(Number),
      colno: expect.any(Number),
      error: { name: 'Error', message: 'thrown by the page', stack: expect.stringContaining('thrown by the page') },
    });
  });
});
