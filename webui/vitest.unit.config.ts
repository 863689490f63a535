import { defineConfig } from 'vitest/config';

// Page logic under jsdom, and the checks of the built page's files.
export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
  },
});
