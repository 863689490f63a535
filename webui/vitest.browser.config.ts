import { defineConfig } from 'vitest/config';
import { localesPlugin } from './locales';

// The same knob that gives the programs' own requests more time on a busy
// machine stretches how long a test may run before it is given up on.
const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));

// Node drives the system's Chromium over loopback against the built page.
// Files run one after another, each with contexts of its own in the run's
// one Chromium; the scripts built from the page's modules are built once for
// the whole run (tests/support/global-setup.ts).
export default defineConfig({
  plugins: [localesPlugin()],
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    fileParallelism: false,
    // One process for all the files of a run, one after another: a fresh
    // process per file cost seconds a file (its start and the import of the
    // browser driver and the build tools) on a busy machine. The files share
    // no state through it: each opens its own contexts, servers and
    // programs and closes them, and the support modules keep only the
    // scripts built from the page's sources.
    isolate: false,
    globalSetup: ['tests/support/global-setup.ts'],
    testTimeout: 30_000 * scale,
    hookTimeout: 60_000 * scale,
    // Waits on the page (a decode, a media load) get the same stretch.
    expect: { poll: { timeout: 5_000 * scale } },
  },
});
