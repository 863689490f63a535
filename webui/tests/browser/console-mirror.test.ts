// The console mirror in Chromium behind the shell's page.js: a console call
// of the page reaches the program's log as one line, against the fake page
// server and, where the build names it, the real program.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fakePageServer, useSession, type LoggedTarget } from '../support/browser-setup';
import { realProgramAvailable, startRealProgram } from '../support/real-program';

const targets: [string, () => Promise<LoggedTarget>][] = [['fake page server', fakePageServer]];
if (realProgramAvailable()) targets.push(['real program', startRealProgram]);

describe.each(targets)('against the %s', (_name, start) => {
  let target: LoggedTarget;
  let page: Page;

  useSession(start, { load: 'probe' }, (session) => {
    ({ target, page } = session);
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
