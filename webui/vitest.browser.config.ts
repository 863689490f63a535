import { defineConfig } from 'vitest/config';
import { localesPlugin } from './locales';

// Node drives the system's Chromium over loopback against the built page.
// Files run one after another: each starts its own browser.
export default defineConfig({
  plugins: [localesPlugin()],
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
