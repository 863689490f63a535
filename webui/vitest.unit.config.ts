import { defineConfig } from 'vitest/config';
import { localesPlugin } from './locales';

// The checks that parse every page module take seconds alone and many times
// that on a loaded machine; vitest's default of 5 s failed them by load. The
// same knob as the browser suites stretches the bound further.
const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));

// Page logic under jsdom, and the checks of the built page's files.
export default defineConfig({
  plugins: [localesPlugin()],
  test: {
    environment: 'jsdom',
    // Each file still gets a context of its own, but inside a worker that
    // stays: a fresh worker per file loaded jsdom again for every one of
    // them, four fifths of the run's time on a two-core machine.
    pool: 'vmForks',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    testTimeout: 30_000 * scale,
  },
});
