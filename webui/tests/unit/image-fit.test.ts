// The image viewer's arithmetic: drawn sizes, the sharper preview a drawn
// size needs, what a released drag does, and zoom about a point.
import { describe, expect, it } from 'vitest';
import { REST, SIZE_LADDER, clampZoom, displaySize, pinchStep, releaseOf, sharperRank, stepIndex, toggleZoom } from '../../src/media/image-fit';

describe('displaySize', () => {
  const cases: [string, { width: number; height: number; tiny?: boolean }, { width: number; height: number }][] = [
    ['a large picture is contained', { width: 2000, height: 1000 }, { width: 900, height: 450 }],
    ['a tall one is bound by the height', { width: 1000, height: 2000 }, { width: 320, height: 640 }],
    ['a tiny one is never enlarged', { width: 300, height: 200, tiny: true }, { width: 300, height: 200 }],
    ['a tiny one larger than the area still shrinks', { width: 1000, height: 500, tiny: true }, { width: 900, height: 450 }],
    ['a small preview that is not tiny fills the area', { width: 300, height: 200 }, { width: 900, height: 600 }],
  ];
  it.each(cases)('%s', (_, natural, drawn) => {
    expect(displaySize(natural, { width: 900, height: 640 })).toEqual(drawn);
  });
});

describe('sharperRank', () => {
  const cases: [string, number, number, number, number, string][] = [
    // what, larger drawn side, pixel ratio, zoom, current rank, size asked
    ['a drawn side that 720 covers', 700, 1, 1, 0, '720p'],
    ['a high-density screen', 500, 2, 1, 0, '1080p'],
    ['just past 1080', 541, 2, 1, 0, '2k'],
    ['zoomed to 2.5', 427, 2, 2.5, 0, '4k'],
    ['more than the ladder gives', 4000, 2, 8, 0, '4k'],
    ['zooming out never steps down', 300, 1, 1, 3, '4k'],
    ['a rank reached stays', 500, 2, 1, 2, '2k'],
  ];
  it.each(cases)('%s', (_, side, ratio, zoom, current, size) => {
    expect(SIZE_LADDER[sharperRank({ width: side, height: side / 2 }, ratio, zoom, current)].size).toBe(size);
  });
});

describe('releaseOf', () => {
  const width = { width: 800 };
  const drag = (x: number, y: number, vx = 0, vy = 0) => ({ x, y, vx, vy, dx: Math.sign(x), dy: Math.sign(y) });
  const cases: [string, ReturnType<typeof drag>, number, string][] = [
    ['past a quarter of the width to the left', drag(-201, 0), 3, 'next'],
    ['past a quarter to the right', drag(201, 0), 3, 'previous'],
    ['a short slow one', drag(-150, 0, 0.1), 3, 'rest'],
    ['a short fast flick', drag(-40, 0, 0.5), 3, 'next'],
    ['a fast one moving back against its offset', { x: -40, y: 0, vx: 0.5, vy: 0, dx: 1, dy: 0 }, 3, 'rest'],
    ['a single image never turns', drag(-400, 0, 1), 1, 'rest'],
    ['down past 120 px', drag(0, 121), 3, 'close'],
    ['a fast downward flick shorter than 120 px', drag(0, 60, 0, 0.8), 3, 'close'],
    ['a slow 100 px drag down', drag(0, 100, 0, 0.1), 3, 'rest'],
    ['a fast flick up', drag(0, -60, 0, 0.8), 3, 'rest'],
  ];
  it.each(cases)('%s', (_, d, count, release) => {
    expect(releaseOf(d, width, count)).toBe(release);
  });
});

describe('zoom', () => {
  const size = { width: 400, height: 300 };

  it('steps wrap at both ends', () => {
    expect([stepIndex(0, -1, 3), stepIndex(2, 1, 3), stepIndex(1, 1, 3), stepIndex(0, 1, 1)]).toEqual([2, 0, 2, 0]);
  });

  it('a double click zooms to 2.5 keeping the point under the pointer, and a second resets', () => {
    const z = toggleZoom(REST, { dx: 100, dy: -50 }, size);
    expect(z).toEqual({ scale: 2.5, x: -150, y: 75 });
    // The point 100 px right of the centre stays where it was.
    expect(z.x + 100 * z.scale).toBeCloseTo(100);
    expect(toggleZoom(z, { dx: 0, dy: 0 }, size)).toEqual(REST);
  });

  it('the offset stays within what the scaled picture covers', () => {
    expect(toggleZoom(REST, { dx: 1000, dy: 1000 }, size)).toEqual({ scale: 2.5, x: -300, y: -225 });
    expect(clampZoom({ scale: 1, x: 50, y: -50 }, size)).toEqual({ scale: 1, x: 0, y: 0 });
  });

  it('a pinch moves the offset by the ratio about its origin', () => {
    expect(pinchStep({ scale: 2, x: 10, y: 0 }, { x: 20, y: -10 }, 3, 1.5, size)).toEqual({ scale: 3, x: 0, y: 5 });
  });
});
