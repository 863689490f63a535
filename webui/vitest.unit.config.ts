import { defineConfig } from 'vitest/config';
import { localesPlugin } from './locales';

// Page logic under jsdom, and the checks of the built page's files.
export default defineConfig({
  plugins: [localesPlugin()],
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
  },
});
