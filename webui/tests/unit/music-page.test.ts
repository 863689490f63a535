// The Music view's pure parts: durations as the list and the player show
// them, a track's title from its file name, and where the playing track is
// after another one was moved.
import { describe, expect, it } from 'vitest';
import { followMove, formatDuration, trackTitle } from '../../src/pages/music-page';

describe('formatDuration', () => {
  it.each([
    [undefined, '--:--'],
    [null, '--:--'],
    ['187', '--:--'],
    [Number.NaN, '--:--'],
    // What an audio element reports for a stream of unknown length.
    [Number.POSITIVE_INFINITY, '--:--'],
    [0, '0:00'],
    [59.9, '0:59'],
    [60, '1:00'],
    [187, '3:07'],
    [3600, '60:00'],
  ])('%s gives %s', (seconds, shown) => {
    expect(formatDuration(seconds)).toBe(shown);
  });
});

describe('trackTitle', () => {
  it.each([
    ['a.b.mp3', 'a.b'],
    ['song.wav', 'song'],
    ['noext', 'noext'],
    ['trailing.', 'trailing'],
    ['.hidden', '.hidden'],
  ])('%s gives %s', (name, title) => {
    expect(trackTitle(name)).toBe(title);
  });
});

describe('followMove', () => {
  it.each([
    // playing, from, to, playing after
    [2, 0, 3, 1],
    [1, 3, 0, 2],
    [2, 2, 0, 0],
    [0, 1, 3, 0],
    [3, 0, 1, 3],
    [1, 0, 1, 0],
    [1, 2, 1, 2],
  ])('playing %i, moving %i to %i: playing %i', (playing, from, to, after) => {
    expect(followMove(playing, from, to)).toBe(after);
  });
});
