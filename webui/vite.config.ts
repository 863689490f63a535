import { defineConfig, type UserConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { devServer } from './devserver';
import { localesPlugin, staleWindowPlugin } from './locales';
import { appMapPlugin } from './app-map';

// The oldest web view the page runs on; index.html refuses older ones.
const floor = 'chrome113';

// The project's two pages share everything but their entry: the
// application (index.html) and the Sorv dashboard (dashboard/index.html, built
// on its own so that its index is the dashboard). Each has its own refusal
// page for a stale window, naming the program the window belonged to.
export function pageConfig(page: 'app' | 'dashboard'): UserConfig {
  return {
    root: page === 'dashboard' ? fileURLToPath(new URL('./dashboard', import.meta.url)) : undefined,
    publicDir: fileURLToPath(new URL('./public', import.meta.url)),
    // The map of the application's own states; the dashboard has no map view.
    plugins: [react(), localesPlugin(), staleWindowPlugin(page), ...(page === 'app' ? [appMapPlugin()] : [])],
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
  };
}

export default defineConfig(pageConfig('app'));
