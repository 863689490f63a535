// The page project's own settings: exact package pins with no addresses, and
// the development address shared with the desktop configuration.
import { readFileSync } from 'node:fs';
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
