// The browser suites' kept scripts: a script built for one state of the
// sources is read back by a later run of the same sources only.
import { mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { BUNDLE_CACHE_VARIABLE, BUNDLE_DIR_VARIABLE, cachedBundle, setupBundleDir, sourceFingerprint } from '../support/bundle-cache';

const made: string[] = [];
const tempDir = () => {
  const dir = mkdtempSync(join(tmpdir(), 'bundle-cache-test-'));
  made.push(dir);
  return dir;
};

afterEach(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});

describe('sourceFingerprint', () => {
  const inputs = ['src', 'lock.json', 'absent'];
  function tree(): string {
    const root = tempDir();
    mkdirSync(join(root, 'src/nested'), { recursive: true });
    writeFileSync(join(root, 'src/a.ts'), 'export const a = 1;');
    writeFileSync(join(root, 'src/nested/b.ts'), 'export const b = 2;');
    writeFileSync(join(root, 'lock.json'), '{}');
    writeFileSync(join(root, 'elsewhere.ts'), 'not an input');
    return root;
  }

  it('is the same for the same files and changes with any input', () => {
    const root = tree();
    const first = sourceFingerprint(root, inputs);
    expect(sourceFingerprint(tree(), inputs)).toBe(first);
    writeFileSync(join(root, 'elsewhere.ts'), 'changed, but not read');
    expect(sourceFingerprint(root, inputs)).toBe(first);

    const changes: [string, (root: string) => void][] = [
      ['a content', (r) => writeFileSync(join(r, 'src/a.ts'), 'export const a = 2;')],
      ['a nested content', (r) => writeFileSync(join(r, 'src/nested/b.ts'), '')],
      ['a new file', (r) => writeFileSync(join(r, 'src/nested/c.ts'), '')],
      ['a rename', (r) => renameSync(join(r, 'src/a.ts'), join(r, 'src/z.ts'))],
      ['a single-file input', (r) => writeFileSync(join(r, 'lock.json'), '{"v":2}')],
      ['an input that was missing', (r) => writeFileSync(join(r, 'absent'), '')],
    ];
    for (const [what, change] of changes) {
      const changed = tree();
      change(changed);
      expect(sourceFingerprint(changed, inputs), what).not.toBe(first);
    }
  });
});

describe('the kept folder', () => {
  const saved = { [BUNDLE_CACHE_VARIABLE]: process.env[BUNDLE_CACHE_VARIABLE], [BUNDLE_DIR_VARIABLE]: process.env[BUNDLE_DIR_VARIABLE] };
  afterEach(() => {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  });

  it('builds a script once for two runs of the same sources, and drops the scripts of other sources', async () => {
    const kept = tempDir();
    mkdirSync(join(kept, 'older-sources'));
    process.env[BUNDLE_CACHE_VARIABLE] = kept;
    let builds = 0;
    const build = async (entry: string) => `script of ${entry} #${++builds}`;
    for (let run = 0; run < 2; run++) {
      const end = setupBundleDir();
      try {
        expect(await cachedBundle('/entry.ts', build)).toBe('script of /entry.ts #1');
        expect(await cachedBundle('/other.ts', build)).toBe('script of /other.ts #2');
      } finally {
        end();
      }
    }
    expect(builds).toBe(2);
    expect(readdirSync(kept)).toEqual([sourceFingerprint()]);
    expect(process.env[BUNDLE_DIR_VARIABLE]).toBe(saved[BUNDLE_DIR_VARIABLE]);
  });

  it('without a kept folder builds once a run and removes the run folder at its end', async () => {
    delete process.env[BUNDLE_CACHE_VARIABLE];
    let builds = 0;
    const build = async () => `#${++builds}`;
    for (let run = 0; run < 2; run++) {
      const end = setupBundleDir();
      const dir = process.env[BUNDLE_DIR_VARIABLE]!;
      made.push(dir);
      expect(await cachedBundle('/entry.ts', build)).toBe(`#${run + 1}`);
      expect(await cachedBundle('/entry.ts', build)).toBe(`#${run + 1}`);
      end();
      expect(() => readdirSync(dir)).toThrow();
    }
  });
});
