// Builds tests/browser/fixtures/probe-entry.ts into one classic script (the
// page's modules with their handles on `window.probe`), once per test run,
// and adds it to a page the shell serves.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { localesPlugin } from '../../locales';
import { cachedBundle } from './bundle-cache';
import type { Page } from 'playwright-core';

const entry = join(dirname(fileURLToPath(import.meta.url)), '../browser/fixtures/probe-entry.ts');
let bundle: Promise<string> | undefined;

export function probeScript(): Promise<string> {
  bundle ??= bundleScript(entry);
  return bundle;
}

/**
 * One classic script (IIFE) of `entry` and what it imports, built as the page
 * is, once for all the files of a run.
 */
export function bundleScript(entry: string): Promise<string> {
  return cachedBundle(entry, buildScript);
}

async function buildScript(entry: string): Promise<string> {
  const out = await build({
    configFile: false,
    plugins: [localesPlugin()],
    // The page's components, with the automatic JSX runtime the page's build uses.
    esbuild: { jsx: 'automatic', jsxDev: false },
    // Libraries (zustand) read it; the page's own build sets it the same way.
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    logLevel: 'silent',
    build: {
      write: false,
      target: 'chrome113',
      minify: false,
      lib: { entry, formats: ['iife'], name: 'probeBundle', fileName: 'probe' },
    },
  });
  const outputs = Array.isArray(out) ? out : [out];
  for (const o of outputs) {
    if ('output' in o) {
      const chunk = o.output.find((c) => c.type === 'chunk');
      if (!chunk || chunk.type !== 'chunk') continue;
      // Styles of components the built page does not use yet come as a
      // separate asset; the script puts them in first.
      const css = o.output.flatMap((c) => (c.type === 'asset' && c.fileName.endsWith('.css') ? [String(c.source)] : [])).join('\n');
      if (!css) return chunk.code;
      return `(function(){var s=document.createElement('style');s.textContent=${JSON.stringify(css)};document.head.appendChild(s);})();\n${chunk.code}`;
    }
  }
  throw new Error(`${entry}: no script built`);
}

/**
 * Opens `url` (a page the shell serves, page.js included) and adds the probe
 * to it, the same way for any server behind the shell's script.
 */
export async function openWithProbe(page: Page, url: string): Promise<void> {
  await page.goto(url, { waitUntil: 'load' });
  await addProbe(page);
}

/** Adds the probe to the page now loaded (after a reload, say). */
export async function addProbe(page: Page): Promise<void> {
  await page.waitForFunction(() => 'webshell' in window, undefined, { timeout: 10_000 });
  await page.addScriptTag({ content: await probeScript() });
  await page.waitForFunction(() => 'probe' in window, undefined, { timeout: 10_000 });
}
