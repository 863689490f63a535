// The application in Chromium with handles on its stores: the built page's
// document (its styles, fonts and floor check) with the page's own script
// replaced by tests/browser/fixtures/app-harness.tsx, behind the fake shell.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundleScript } from './probe';
import { distDir } from './dist';
import { FakeBackend } from './fake-backend';
import { serveFakeShell, type FakeShellServer } from './fake-shell-server';

const entry = join(dirname(fileURLToPath(import.meta.url)), '../browser/fixtures/app-harness.tsx');
let bundle: Promise<string> | undefined;

export const HARNESS_PATH = '/harness.html';

/** Serves the built page at "/" and the harness at HARNESS_PATH in front of `backend`. */
export async function serveHarness(backend: FakeBackend): Promise<FakeShellServer> {
  bundle ??= bundleScript(entry);
  const script = await bundle;
  const dist = distDir();
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
    .replace(/<script type="module"[^>]*><\/script>/, '')
    // A classic script at the end of the body, after the floor check.
    .replace('</body>', () => `<script>${script.replace(/<\/script/gi, '<\\/script')}</script></body>`);
  const server = await serveFakeShell(dist, backend);
  server.addDocument(HARNESS_PATH, html);
  return server;
}
