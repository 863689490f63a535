// Every message key the page's code names must be in the English catalogue:
// a missing one would show as the bare key on screen.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import en from 'locales/en.json';

const src = join(dirname(fileURLToPath(import.meta.url)), '../../src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

// A call of the translate function (`t`, or a screen's `useT()` result under
// that name) or a key written where a message key is expected (`labelKey:`,
// `hintKey:`, `messageKey:`), with a literal key.
const KEY_USE = /(?:\bt\(\s*|\b(?:label|hint|message)Key:\s*)(['"`])([A-Za-z][\w-]*(?:\.[\w-]+)+)\1/g;

function keysIn(text: string): string[] {
  return [...text.matchAll(KEY_USE)].map((m) => m[2]);
}

describe('message keys in the code', () => {
  it('finds keys the way the code writes them', () => {
    expect(keysIn(`t('a.b'); t("c.d", { n }); x.t('e.f'); labelKey: 'g.h', t(key), at('i.j')`)).toEqual([
      'a.b',
      'c.d',
      'e.f',
      'g.h',
    ]);
  });

  it('are all in the English catalogue', () => {
    const missing: string[] = [];
    let found = 0;
    for (const file of sources(src)) {
      for (const key of keysIn(readFileSync(file, 'utf8'))) {
        found++;
        if (!(key in en.messages)) missing.push(`${relative(src, file)}: ${key}`);
      }
    }
    expect(found).toBeGreaterThan(0);
    expect(missing).toEqual([]);
  });
});
