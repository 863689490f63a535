// The viewer's canvas settings from a presentation's stored `settings`, which
// other people write: only finite numbers count, and 0 is no size.
import { describe, expect, it } from 'vitest';
import { canvasSettings } from '../../src/presentation/presentation-viewer';

const DEFAULTS = { width: 1400, height: 900, maxScale: 10, minScale: 0, perspective: 1200 };

describe('canvasSettings', () => {
  it.each([
    ['absent', undefined, DEFAULTS],
    ['not a map', '1400;x', DEFAULTS],
    ['a list', [1, 2], DEFAULTS],
    ['given numbers', { width: 1920, height: 1080, maxScale: 2, minScale: 0.5, perspective: 800 }, { width: 1920, height: 1080, maxScale: 2, minScale: 0.5, perspective: 800 }],
    ['zero sizes and perspective are absent; zero bounds are kept', { width: 0, height: 0, perspective: 0, maxScale: 0, minScale: 0 }, { ...DEFAULTS, maxScale: 0 }],
    ['texts, NaN and Infinity are absent', { width: '9px;x', height: NaN, maxScale: Infinity, minScale: '1', perspective: -Infinity }, DEFAULTS],
  ])('%s', (_, raw, expected) => {
    expect(canvasSettings(raw)).toEqual(expected);
  });
});
