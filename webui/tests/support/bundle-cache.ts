// Building a script of the page's modules costs seconds (many on a busy
// two-core machine), and every test file used to build the same ones again.
// A run's global set-up names a folder for the whole run; the first file
// that needs a script builds it there and every later file reads it back.
// Sources cannot change while one run lasts, so a script is keyed by its
// entry alone and the folder is dropped when the run ends.
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The variable that carries the run's folder into each test file's process. */
export const BUNDLE_DIR_VARIABLE = 'QUORIN_TEST_BUNDLE_DIR';

/** vitest's global set-up: a fresh folder for this run, removed at its end. */
export function setupBundleDir(): () => void {
  const dir = mkdtempSync(join(tmpdir(), 'quorin-test-bundles-'));
  const before = process.env[BUNDLE_DIR_VARIABLE];
  process.env[BUNDLE_DIR_VARIABLE] = dir;
  return () => {
    if (before === undefined) delete process.env[BUNDLE_DIR_VARIABLE];
    else process.env[BUNDLE_DIR_VARIABLE] = before;
    rmSync(dir, { recursive: true, force: true });
  };
}

function cachePath(entry: string): string | undefined {
  const dir = process.env[BUNDLE_DIR_VARIABLE];
  if (!dir) return undefined;
  return join(dir, `${createHash('sha256').update(entry).digest('hex')}.js`);
}

/**
 * The script of `entry` as this run built it, building it with `build` if no
 * file of the run has yet. Outside a run with the set-up (a benchmark run by
 * hand) it simply builds.
 */
export async function cachedBundle(entry: string, build: (entry: string) => Promise<string>): Promise<string> {
  const path = cachePath(entry);
  if (!path) return build(entry);
  try {
    return readFileSync(path, 'utf8');
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== 'ENOENT') throw e;
  }
  const script = await build(entry);
  // Whole or not at all: a reader never sees half a script.
  const partial = `${path}.${process.pid}.partial`;
  writeFileSync(partial, script);
  renameSync(partial, path);
  return script;
}
