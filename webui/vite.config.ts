import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { devServer } from './devserver';
import { localesPlugin, staleWindowPlugin } from './locales';

// The oldest web view the page runs on; index.html refuses older ones.
const floor = 'chrome113';

export default defineConfig({
  plugins: [react(), localesPlugin(), staleWindowPlugin()],
  server: devServer,
  build: {
    // The build folder is given on the command line (--outDir), inside the
    // CMake build tree; the embedding takes exactly what lands there.
    target: floor,
    cssTarget: floor,
    // Every font, image and data file stays a file of its own.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
});
