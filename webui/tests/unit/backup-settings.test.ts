// The backup section's rules that need no page: the suggested file name,
// which recovery words are asked back and how a typed word is matched, the
// word count of an entered phrase, the progress bar's fill, and the grouping
// of a device's backups by lender.
import { describe, expect, it } from 'vitest';
import { backupFileName, pickCheckPositions, progressPercent, wordCount, wordMatches } from '../../src/components/backup-settings';
import { backupGroups, grantGigabytes } from '../../src/components/lending-settings';

/** A small seeded generator, so a failure can be replayed. */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe('the backup file name', () => {
  it.each([
    [new Date(2024, 2, 5, 23, 59), 'Quorin-2024-03-05.sbk'],
    [new Date(2031, 11, 31, 0, 0), 'Quorin-2031-12-31.sbk'],
  ])('for %s is %s', (date, name) => {
    expect(backupFileName(date)).toBe(name);
  });
});

describe('the words asked back', () => {
  it('are three distinct positions of the twelve, ascending, for every seed', () => {
    const seen = new Set<number>();
    for (let seed = 1; seed <= 200; seed++) {
      const positions = pickCheckPositions(12, seeded(seed));
      expect(positions).toHaveLength(3);
      expect(new Set(positions).size).toBe(3);
      expect([...positions].sort((a, b) => a - b)).toEqual(positions);
      for (const p of positions) {
        expect(p).toBeGreaterThanOrEqual(0);
        expect(p).toBeLessThanOrEqual(11);
        seen.add(p);
      }
    }
    // A shuffle stuck at one end would never reach every position.
    expect(seen.size).toBe(12);
  });

  it('follow the source: the same seed gives the same positions', () => {
    expect(pickCheckPositions(12, seeded(7))).toEqual(pickCheckPositions(12, seeded(7)));
    // A source always at its top keeps every position in place.
    expect(pickCheckPositions(12, () => 0.999999)).toEqual([0, 1, 2]);
  });

  const cases: [string, string, boolean][] = [
    ['cat', 'cat', true],
    ['ca', 'cat', false],
    ['abso', 'absorb', true],
    ['abs', 'absorb', false],
    ['  ABSORB ', 'absorb', true],
    ['absorbs', 'absorb', false],
    ['', 'absorb', false],
    ['bsor', 'absorb', false],
  ];
  it.each(cases)('typed %j for %j matches: %s', (typed, word, matches) => {
    expect(wordMatches(word, typed)).toBe(matches);
  });
});

describe('the entered phrase', () => {
  it.each([
    ['', 0],
    ['   \n ', 0],
    ['one', 1],
    ['  one   two\tthree\n\nfour  ', 4],
  ])('%j has %i words', (text, n) => {
    expect(wordCount(text)).toBe(n);
  });
});

describe('the progress bar', () => {
  it.each([
    ['bytes of a known total', { done: 1, total: 4, bytes: 512, totalBytes: 1024 }, 50],
    ['the count without a byte total', { done: 3, total: 4, bytes: 0, totalBytes: 0 }, 75],
    ['neither total', { done: 0, total: 0, bytes: 0, totalBytes: 0 }, 100],
    ['bytes over the total', { done: 1, total: 1, bytes: 3000, totalBytes: 1024 }, 100],
    ['a rounded fraction', { done: 1, total: 3 }, 33],
  ])('fills by %s', (_, entry, percent) => {
    expect(progressPercent(entry)).toBe(percent);
  });
});

describe('the lending size', () => {
  it.each([
    ['5', 5],
    ['2.5', 2.5],
    ['0.5', 0.5],
    ['0', null],
    ['-1', null],
    ['', null],
    ['abc', null],
  ])('%j reads as %s gigabytes', (text, gb) => {
    expect(grantGigabytes(text)).toBe(gb);
  });
});

describe("a device's backups", () => {
  const uid = (n: number) => new Uint8Array(32).fill(n);
  it('groups by lender with the newest record and its count, newest group first; a tie keeps the first met', () => {
    const groups = backupGroups({
      hid: uid(9) as never,
      status: {
        backups: {
          a: { lender: uid(1) as never, size: 10, time: 100 },
          b: { lender: uid(2) as never, size: 20, time: 150 },
          c: { lender: uid(1) as never, size: 30, time: 300 },
          d: { lender: uid(1) as never, size: 40, time: 200 },
          e: { lender: uid(2) as never, size: 50, time: 150 },
        },
      },
    });
    expect(groups.map((g) => [g.lender?.[0], g.count, g.time, g.size])).toEqual([
      [1, 3, 300, 30],
      [2, 2, 150, 20],
    ]);
    expect(backupGroups({ hid: uid(9) as never })).toEqual([]);
  });
});
