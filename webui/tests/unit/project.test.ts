// The page project's own settings: exact package pins with no addresses, the
// development address shared with the desktop configuration, and icons that
// never depend on an emoji font.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { devServer } from '../../devserver';

const here = (path: string) => join(dirname(fileURLToPath(import.meta.url)), '../..', path);

describe('packages', () => {
  const pkg = JSON.parse(readFileSync(here('package.json'), 'utf8'));
  const lockText = readFileSync(here('package-lock.json'), 'utf8');
  const lock = JSON.parse(lockText);

  it('pins every direct package to one exact version, as locked', () => {
    const direct = { ...pkg.dependencies, ...pkg.devDependencies } as Record<string, string>;
    for (const [name, version] of Object.entries(direct)) {
      expect(version, name).toMatch(/^\d+\.\d+\.\d+$/);
      expect(lock.packages[`node_modules/${name}`]?.version, name).toBe(version);
    }
  });

  it('keeps the lock free of addresses (npm run lock strips them)', () => {
    expect(lockText).not.toMatch(/[a-z][a-z0-9+.-]*:\/\//i);
    for (const [path, entry] of Object.entries(lock.packages as Record<string, object>)) {
      expect(entry, path).not.toHaveProperty('resolved');
      if (path !== '') expect(entry, path).toHaveProperty('integrity');
    }
  });
});

describe('development address', () => {
  it('equals the desktop configuration', () => {
    const header = process.env.QUORIN_CONFIG_HEADER;
    if (!header) return; // run outside the CMake build: no generated header to compare with
    const text = readFileSync(header, 'utf8');
    expect(/dev_server_host = "([^"]+)"/.exec(text)?.[1]).toBe(devServer.host);
    expect(Number(/dev_server_port = (\d+);/.exec(text)?.[1])).toBe(devServer.port);
    expect(devServer.strictPort).toBe(true);
  });
});

describe('icons', () => {
  // Debian's Chromium has no emoji font: a pictograph or an emoji variation
  // selector comes out as an empty box. The page's icon set draws icons.
  const pictograph = /\p{Extended_Pictographic}|\uFE0F/u;
  const files = (dir: string): string[] =>
    readdirSync(here(dir), { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? files(join(dir, e.name)) : /\.(tsx?|css|html|json)$/.test(e.name) ? [join(dir, e.name)] : [],
    );

  it('are drawn without an emoji anywhere in the pages or their texts', () => {
    const sources = [...files('src'), ...files('dashboard'), 'index.html', '../i18n/catalogues/en.json', '../i18n/catalogues/fi.json'];
    expect(sources.length).toBeGreaterThan(100);
    const found = sources.flatMap((file) =>
      readFileSync(here(file), 'utf8')
        .split('\n')
        .flatMap((line, i) => (pictograph.test(line) ? [`${file}:${i + 1}: ${line.trim()}`] : [])),
    );
    expect(found).toEqual([]);
  });
});
