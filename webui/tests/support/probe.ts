// Builds tests/browser/fixtures/probe-entry.ts into one classic script (the
// page's modules with their handles on `window.probe`), once per test file.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const entry = join(dirname(fileURLToPath(import.meta.url)), '../browser/fixtures/probe-entry.ts');
let bundle: Promise<string> | undefined;

export function probeScript(): Promise<string> {
  bundle ??= (async () => {
    const out = await build({
      configFile: false,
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
        if (chunk && chunk.type === 'chunk') return chunk.code;
      }
    }
    throw new Error('probe bundle: no script built');
  })();
  return bundle;
}

/** A page document that loads the probe; the fake shell puts page.js in front. */
export const probeDocument = (scriptPath: string) =>
  `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>probe</title>` +
  `<script src="${scriptPath}"></script></head><body><main id="drop-target" style="height:400px"></main></body></html>`;
