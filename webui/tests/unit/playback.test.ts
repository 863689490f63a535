// Saved playback positions: when an item counts as finished, how its times
// read, and how the continue-watching lists are split.
import { describe, expect, it } from 'vitest';
import { formatTime, isFinished, splitPositions } from '../../src/media/playback';

describe('isFinished', () => {
  const cases: [string, number, number | undefined, boolean][] = [
    ['100 s stopped at 60: 40 s left', 60, 100, false],
    ['100 s stopped at 75: longer than a minute, 25 s left', 75, 100, true],
    ['50 s stopped at 40: 80 %', 40, 50, false],
    ['50 s stopped at 45: 90 %', 45, 50, true],
    ['60 s stopped at 50: not longer than a minute', 50, 60, false],
    ['61 s stopped at 32: 29 s left', 32, 61, true],
    ['no duration', 5000, undefined, false],
    ['a zero duration', 10, 0, false],
  ];
  it.each(cases)('%s', (_, progress, duration, finished) => {
    expect(isFinished({ progress, duration })).toBe(finished);
  });
});

describe('formatTime', () => {
  const cases: [number, string][] = [
    [75 * 60, '75:00'],
    [61.9, '1:01'],
    [0, '0:00'],
    [59.99, '0:59'],
    [42, '0:42'],
    [100, '1:40'],
    [Number.NaN, '0:00'],
    [-3, '0:00'],
  ];
  it.each(cases)('%s s reads %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

describe('splitPositions', () => {
  it('keeps the order, skips positions at or below 0, and files each item by the finished rule', () => {
    const items = [
      { hash: 'a', progress: 10, duration: 100 },
      { hash: 'b', progress: 95, duration: 100 },
      { hash: 'c', progress: 0, duration: 100 },
      { hash: 'd', progress: 30 },
      { hash: 'e', progress: -1, duration: 10 },
      { hash: 'f', progress: 49, duration: 50 },
    ];
    const { inProgress, finished } = splitPositions(items);
    expect(inProgress.map((i) => i.hash)).toEqual(['a', 'd']);
    expect(finished.map((i) => i.hash)).toEqual(['b', 'f']);
  });
});
