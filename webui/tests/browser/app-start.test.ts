// The built page starting in Chromium behind the fake page server: the
// frames of a connection in their order, the platform marks, and what the
// splash and the connection banner say for each state of the core link,
// with the browser's clock under the test's control.
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { distDir } from '../support/dist';
import { launchChromium } from '../support/browser';
import { FakeBackend } from '../support/fake-backend';
import { serveFakeShell, type FakeShellServer } from '../support/fake-shell-server';
import { realProgramAvailable, startRealProgram, type RealProgram } from '../support/real-program';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';

const uid = new Uint8Array(32).fill(1);
const me = { uid, name: 'Me', privkey: new Uint8Array([1]), hosts: [] };

/** A backend that answers the start-up; `status` and `identities` set what the page learns. */
function backend(status: Record<string, unknown>, identities: unknown[] = [me]): FakeBackend {
  return new FakeBackend()
    .answer('locale.set', null)
    .answer('core.status', status)
    .answer('identity.list', identities)
    .answer('host.get', { hid: new Uint8Array(32).fill(9) })
    .answer('sync.stopped', [])
    .answer('transfer.list', {})
    .answer('peers.online', [])
    .answer('peer.self', { hid: new Uint8Array(32).fill(9), sid: new Uint8Array(32).fill(8) })
    .answer('admin.request', null)
    .answer('discussion.list', [])
    .answer('readCursor.list', [])
    .answer('invite.list', [])
    .answer('profile.get', { name: 'Me' });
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

async function serve(fake: FakeBackend): Promise<FakeShellServer> {
  const server = await serveFakeShell(distDir(), fake);
  servers.push(server);
  return server;
}

async function open(server: FakeShellServer, userAgent = LINUX, beforeLoad?: (ctx: BrowserContext, page: Page) => Promise<void>): Promise<Page> {
  const context = await browser.newContext({ userAgent });
  const page = await context.newPage();
  await beforeLoad?.(context, page);
  await page.goto(server.origin + '/', { waitUntil: 'load' });
  return page;
}

describe('start-up', () => {
  it('sends locale.set, signals, core.status, identity.list, host.get, sync.stopped, transfer.list, peers.online, peer.self with ids 1 to 9', async () => {
    const fake = backend({ connected: true, login: 'normal' });
    // The identity comes last, so the screens that follow it ask only after the start-up frames.
    fake.method('identity.list', async (call) => {
      await fake.until(() => fake.frames.some((f) => f.op === 'peer.self'), 20_000);
      call.ack([me]);
    });
    const server = await serve(fake);
    const page = await open(server);
    await page.locator('#layout').waitFor({ timeout: 20_000 });
    await fake.until(() => fake.frames.some((f) => f.op === 'peer.self'), 20_000);
    expect(fake.frames.slice(0, 9).map((f) => [f.op, f.id])).toEqual([
      ['locale.set', 1],
      ['signals', 2],
      ['core.status', 3],
      ['identity.list', 4],
      ['host.get', 5],
      ['sync.stopped', 6],
      ['transfer.list', 7],
      ['peers.online', 8],
      ['peer.self', 9],
    ]);
    expect(fake.frames[0].args).toEqual(['en']);
    await page.context().close();
  });

  const marks: [string, string, { desktop: string | null; platform: string | null; topbar: number }][] = [
    ['a Linux desktop agent', LINUX, { desktop: 'true', platform: 'linux', topbar: 1 }],
    ['an Android agent', ANDROID, { desktop: null, platform: null, topbar: 0 }],
  ];
  it.each(marks)('marks the root for %s', async (_name, agent, want) => {
    const server = await serve(backend({ connected: true, login: 'normal' }));
    const page = await open(server, agent);
    await page.locator('#layout').waitFor({ timeout: 20_000 });
    const got = await page.evaluate(() => ({
      desktop: document.documentElement.getAttribute('data-desktop'),
      platform: document.documentElement.getAttribute('data-platform'),
      topbar: document.querySelectorAll('#topbar').length,
    }));
    expect(got).toEqual(want);
    await page.context().close();
  });
});

describe('splash', () => {
  const T0 = new Date('2026-01-01T00:00:00Z').getTime();

  const rows: [string, Record<string, unknown>, unknown[], string, string | null][] = [
    ['pending', { connected: false, login: 'pending' }, [], 'Approve Quorin in Sorv', 'Sorv is asking whether Quorin may connect. Allow it there and Quorin continues automatically.'],
    [
      'denied with a reason',
      { connected: false, login: 'denied', reason: 'blocked by policy' },
      [],
      'Sorv refused Quorin',
      'Sorv said: blocked by policy. To allow Quorin again, remove it under Apps in Sorv (or `sorv apps remove Quorin`) and restart Quorin.',
    ],
    [
      'denied without a reason',
      { connected: false, login: 'denied' },
      [],
      'Sorv refused Quorin',
      'To allow Quorin again, remove it under Apps in Sorv (or `sorv apps remove Quorin`) and restart Quorin.',
    ],
    [
      'core key changed',
      { connected: false, login: 'coreKeyChanged' },
      [],
      'Sorv was reset or replaced',
      "Quorin doesn't recognise this Sorv anymore, so it won't connect. If you reset or reinstalled Sorv on purpose, Quorin has to be told to trust the new one (not built yet).",
    ],
    ['waiting for an identity', { connected: true, login: 'normal' }, [], 'Waiting for identity', 'Grant an identity to Quorin in the Sorv app.'],
  ];
  it.each(rows)('%s', async (_name, status, identities, title, hint) => {
    const server = await serve(backend(status, identities));
    const page = await open(server);
    await expect.poll(() => page.locator('[data-testid="splash-title"]').textContent(), { timeout: 20_000 }).toBe(title);
    expect(await page.locator('[data-testid="splash-hint"]').textContent()).toBe(hint);
    await page.context().close();
  });

  /**
   * Opens the page with the browser's clock installed and, once the start-up
   * answers are in, stopped; resolves with the page and how long (browser
   * time) the splash has been up at that moment.
   */
  async function openWithClock(fake: FakeBackend): Promise<{ page: Page; splashUp: number }> {
    const server = await serve(fake);
    const page = await open(server, LINUX, async (_ctx, p) => {
      await p.clock.install({ time: T0 });
      // Counts the binary messages the page's socket takes in, before the
      // page's own handler sees each one.
      await p.addInitScript(() => {
        const Native = window.WebSocket;
        const counted = class extends Native {
          constructor(url: string | URL, protocols?: string | string[]) {
            super(url, protocols);
            this.addEventListener('message', (e) => {
              if (typeof e.data === 'string') return;
              const w = window as unknown as { framesIn?: number };
              w.framesIn = (w.framesIn ?? 0) + 1;
            });
          }
        };
        window.WebSocket = counted;
      });
      await p.addInitScript(() => {
        new MutationObserver((_records, observer) => {
          if (!document.querySelector('[data-testid="splash"]')) return;
          (window as unknown as { splashAt: number }).splashAt = Date.now();
          observer.disconnect();
        }).observe(document, { subtree: true, childList: true });
      });
    });
    // The shell's transport needs the clock running until the answers are in.
    await fake.until(() => {
      const last = fake.frames.find((f) => f.op === 'peer.self');
      return !!last && fake.sent.some((f) => f.ack === last.id);
    }, 20_000);
    // The last answer has reached the store once the page has taken in every
    // frame sent and a task has run after it (its handling ends in microtasks).
    const delivered = fake.delivered;
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { framesIn?: number }).framesIn ?? 0), { timeout: 20_000 })
      .toBeGreaterThanOrEqual(delivered);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    // A moment ahead, so the clock has not passed it by the time it is told.
    const stopAt = (await page.evaluate(() => Date.now())) + 1000;
    await page.clock.pauseAt(stopAt);
    const at = await page.evaluate(() => (window as unknown as { splashAt: number }).splashAt);
    return { page, splashUp: stopAt - at };
  }

  it('says "Connecting…" until 5,000 ms after it appeared, then that Sorv is not running', async () => {
    const { page, splashUp } = await openWithClock(backend({ connected: false, login: 'normal' }, []));
    const title = page.locator('[data-testid="splash-title"]');
    await page.clock.runFor(Math.max(0, 4800 - splashUp));
    expect(await title.textContent()).toBe('Connecting…');
    expect(await page.locator('[data-testid="splash-hint"]').count()).toBe(0);
    await page.clock.runFor(300);
    await expect.poll(() => title.textContent(), { timeout: 10_000 }).toBe("Sorv isn't running");
    expect(await page.locator('[data-testid="splash-hint"]').textContent()).toBe(
      'Quorin connects to the Sorv app. Start Sorv and Quorin will connect automatically.',
    );
    await page.context().close();
  });

  it('stays on "Connecting…" past 5,000 ms while the core is up but the subscription is not confirmed', async () => {
    const fake = backend({ connected: true, login: 'normal' });
    // A subscription that never confirms: the store never becomes ready.
    fake.method('signals', () => {});
    const { page } = await openWithClock(fake);
    await page.clock.runFor(6000);
    expect(await page.locator('[data-testid="splash-title"]').textContent()).toBe('Connecting…');
    await page.context().close();
  });
});

describe('connection banner', () => {
  const rows: [string, string][] = [
    ['normal', 'Lost connection to Sorv — reconnecting…'],
    ['pending', 'Waiting for approval in Sorv — allow Quorin there to reconnect.'],
    ['denied', 'Sorv refused Quorin — it will not reconnect.'],
    ['coreKeyChanged', 'Sorv was reset or replaced — Quorin will not connect to it.'],
  ];
  it.each(rows)('login %s', async (login, text) => {
    const fake = backend({ connected: true, login: 'normal' });
    const server = await serve(fake);
    const page = await open(server);
    await page.locator('#layout').waitFor({ timeout: 20_000 });
    expect(await page.locator('[data-testid="connection-banner"]').count()).toBe(0);
    fake.answer('core.status', { connected: false, login });
    fake.emit('core.login');
    const banner = page.locator('[data-testid="connection-banner"]');
    await expect.poll(() => banner.textContent(), { timeout: 10_000 }).toBe(text);
    // The application stays: the banner lies over it.
    expect(await page.locator('#layout').count()).toBe(1);
    fake.answer('core.status', { connected: true, login: 'normal' });
    fake.emit('core.connected', true);
    await banner.waitFor({ state: 'detached', timeout: 10_000 });
    await page.context().close();
  });
});

describe.runIf(realProgramAvailable())('against the real program', () => {
  let program: RealProgram;

  beforeAll(async () => {
    program = await startRealProgram();
  }, 180_000);

  afterAll(async () => {
    await program?.close();
  });

  let page: Page;
  const title = () => page.locator('[data-testid="splash-title"]').textContent();

  it('shows "Waiting for identity" for an approved app without an identity', async () => {
    const context = await browser.newContext({ userAgent: LINUX });
    page = await context.newPage();
    await page.goto(program.url, { waitUntil: 'load' });
    await expect.poll(title, { timeout: 60_000 }).toBe('Waiting for identity');
    expect(await page.locator('#layout').count()).toBe(0);
  }, 120_000);

  it('says Sorv is not running once the core is killed, and waits for an identity again once it is back', async () => {
    await program.stopCore();
    await expect.poll(title, { timeout: 60_000 }).toBe("Sorv isn't running");
    await program.startCore();
    await expect.poll(title, { timeout: 90_000 }).toBe('Waiting for identity');
  }, 180_000);

  it('says Sorv was reset or replaced when the core comes back with a new key', async () => {
    await program.stopCore();
    rmSync(join(program.coreDir, 'sorv.conf'), { force: true });
    await program.startCore();
    await expect.poll(title, { timeout: 90_000 }).toBe('Sorv was reset or replaced');
    await page.context().close();
  }, 180_000);
});
