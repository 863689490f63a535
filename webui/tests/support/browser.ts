// The system's Chromium, driven over its debugging protocol. Nothing is
// downloaded and the browser reaches out to no service of its own.
import { existsSync } from 'node:fs';
import { chromium, type Browser, type BrowserServer, type LaunchOptions } from 'playwright-core';

export const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Where a run's shared Chromium listens, for each test file's process. */
export const BROWSER_ENDPOINT_VARIABLE = 'QUORIN_TEST_CHROMIUM_ENDPOINT';

// The headless shell where it is installed: the full browser opens a desktop
// window with toolbar pages of its own for every context.
const defaultChromium = existsSync('/usr/bin/chromium-headless-shell') ? '/usr/bin/chromium-headless-shell' : '/usr/bin/chromium';

const launchOptions = (): LaunchOptions => ({
  executablePath: process.env.QUORIN_CHROMIUM ?? defaultChromium,
  args: chromiumFlags,
  headless: true,
  timeout: 30_000,
});

/**
 * A browser for one test file. Under a run's global set-up it is a
 * connection to the run's one Chromium (starting Chromium costs seconds a
 * file on a busy machine); each file still gets contexts of its own, which
 * share no storage, and closing it closes them and leaves the run's browser
 * to the next file. Elsewhere it is a Chromium of its own.
 */
export function launchChromium(): Promise<Browser> {
  const endpoint = process.env[BROWSER_ENDPOINT_VARIABLE];
  if (endpoint) return chromium.connect(endpoint, { timeout: 30_000 });
  return chromium.launch(launchOptions());
}

/** vitest's global set-up: one Chromium for every file of the run. */
export async function setupSharedBrowser(): Promise<() => Promise<void>> {
  const server: BrowserServer = await chromium.launchServer(launchOptions());
  const before = process.env[BROWSER_ENDPOINT_VARIABLE];
  process.env[BROWSER_ENDPOINT_VARIABLE] = server.wsEndpoint();
  return async () => {
    if (before === undefined) delete process.env[BROWSER_ENDPOINT_VARIABLE];
    else process.env[BROWSER_ENDPOINT_VARIABLE] = before;
    await server.close();
  };
}
