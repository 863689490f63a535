// Building a script of the page's modules costs seconds (many on a busy
// two-core machine), and every test file used to build the same ones again.
// A run's global set-up names a folder; the first file that needs a script
// builds it there and every later file reads it back.
//
// Under the CMake build the folder outlives the run: each browser entry is
// a run of its own, and they all want the same scripts. There a script is
// kept under a fingerprint of everything a build reads (the page's sources,
// the test fixtures and support, the catalogues, the locked packages), so a
// change to any of them builds afresh and a run never reads a stale script.
// Elsewhere the folder is fresh for the run and dropped when it ends.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The variable that carries the run's folder into each test file's process. */
export const BUNDLE_DIR_VARIABLE = 'QUORIN_TEST_BUNDLE_DIR';
/** A folder the build gives for scripts kept from one run to the next. */
export const BUNDLE_CACHE_VARIABLE = 'QUORIN_TEST_BUNDLE_CACHE';
/** The fingerprint the kept folder is named by, for the files' processes. */
const FINGERPRINT_VARIABLE = 'QUORIN_TEST_BUNDLE_FINGERPRINT';

const webuiDir = join(dirname(fileURLToPath(import.meta.url)), '../..');

function filesUnder(path: string): string[] {
  let stat;
  try {
    stat = statSync(path);
  } catch {
    return [];
  }
  if (!stat.isDirectory()) return [path];
  return readdirSync(path)
    .sort()
    .flatMap((name) => filesUnder(join(path, name)));
}

/**
 * Every file a script's build can read, relative to webui/: the page's
 * sources and styles, the fixtures the scripts start from, this support
 * folder (the build options), the catalogues, and the locked packages.
 */
export const BUNDLE_INPUTS = ['src', 'tests/browser/fixtures', 'tests/support', 'locales.ts', 'package-lock.json', '../i18n/catalogues'];

/** A digest of the names and contents of the files under `inputs` (folders or files, relative to `root`). */
export function sourceFingerprint(root: string = webuiDir, inputs: readonly string[] = BUNDLE_INPUTS): string {
  const hash = createHash('sha256');
  for (const input of inputs) {
    for (const file of filesUnder(join(root, input))) {
      hash.update(relative(root, file)).update('\0').update(readFileSync(file)).update('\0');
    }
  }
  return hash.digest('hex');
}

/**
 * vitest's global set-up: the folder for this run. Under the build, the
 * kept folder of the sources' fingerprint, with the scripts of older sources
 * removed; otherwise a fresh folder removed at the run's end.
 */
export function setupBundleDir(): () => void {
  const before = [process.env[BUNDLE_DIR_VARIABLE], process.env[FINGERPRINT_VARIABLE]];
  const restore = () => {
    for (const [name, value] of [
      [BUNDLE_DIR_VARIABLE, before[0]],
      [FINGERPRINT_VARIABLE, before[1]],
    ] as const) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  };
  const kept = process.env[BUNDLE_CACHE_VARIABLE];
  if (kept) {
    const fingerprint = sourceFingerprint();
    mkdirSync(kept, { recursive: true });
    for (const name of readdirSync(kept)) {
      if (name !== fingerprint) rmSync(join(kept, name), { recursive: true, force: true });
    }
    const dir = join(kept, fingerprint);
    mkdirSync(dir, { recursive: true });
    process.env[BUNDLE_DIR_VARIABLE] = dir;
    process.env[FINGERPRINT_VARIABLE] = fingerprint;
    return restore;
  }
  const dir = mkdtempSync(join(tmpdir(), 'quorin-test-bundles-'));
  process.env[BUNDLE_DIR_VARIABLE] = dir;
  return () => {
    restore();
    rmSync(dir, { recursive: true, force: true });
  };
}

function cachePath(entry: string): string | undefined {
  const dir = process.env[BUNDLE_DIR_VARIABLE];
  if (!dir) return undefined;
  return join(dir, `${createHash('sha256').update(entry).digest('hex')}.js`);
}

/**
 * The script of `entry` as this run (or, under the build, a run of the same
 * sources) built it, building it with `build` if none has yet. Outside a run
 * with the set-up (a benchmark run by hand) it simply builds.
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
  // A source edited while the run lasts: the script is not what the
  // fingerprint names, so it serves this run alone.
  const fingerprint = process.env[FINGERPRINT_VARIABLE];
  if (fingerprint && sourceFingerprint() !== fingerprint) return script;
  // Whole or not at all: a reader never sees half a script. The folder may
  // have been removed meanwhile by a run of other sources.
  mkdirSync(dirname(path), { recursive: true });
  const partial = `${path}.${process.pid}.partial`;
  writeFileSync(partial, script);
  renameSync(partial, path);
  return script;
}
