// Once per vitest run of the browser files, before any file starts: what
// every file would otherwise make again for itself.
import { setupSharedBrowser } from './browser';
import { setupBundleDir } from './bundle-cache';

export default async function setup(): Promise<() => Promise<void>> {
  const dropBundles = setupBundleDir();
  let closeBrowser: () => Promise<void>;
  try {
    closeBrowser = await setupSharedBrowser();
  } catch (e) {
    dropBundles();
    throw e;
  }
  return async () => {
    try {
      await closeBrowser();
    } finally {
      dropBundles();
    }
  };
}
