// The image viewer's arithmetic: how large a picture is drawn, which
// preview size it needs to look sharp, and what a released gesture does.
import type { ImageSize } from './media-url';

/** Preview sizes the viewer climbs, with the pixels each gives. */
export const SIZE_LADDER: readonly { size: ImageSize; px: number }[] = [
  { size: '720p', px: 720 },
  { size: '1080p', px: 1080 },
  { size: '2k', px: 1440 },
  { size: '4k', px: 2160 },
];

export const MAX_ZOOM = 8;
export const DOUBLE_TAP_ZOOM = 2.5;
export const ZOOM_REST = 1.01;
export const SLIDE_GAP = 16;
/** Pixels per millisecond, as the gesture layer measures velocity. */
export const FLICK_SPEED = 0.3;
export const CLOSE_DISTANCE = 120;
export const SINGLE_IMAGE_DAMPING = 0.3;

export interface Size {
  width: number;
  height: number;
}

/**
 * The drawn size: the picture contained in the area, never enlarged when it
 * is smaller than the preview it was asked at.
 */
export function displaySize(natural: Size & { tiny?: boolean }, container: Size): Size {
  let factor = Math.min(container.width / natural.width, container.height / natural.height);
  if (natural.tiny) factor = Math.min(factor, 1);
  return { width: natural.width * factor, height: natural.height * factor };
}

/** The ladder rank a drawn size needs at this pixel ratio and zoom; never below `current`. */
export function sharperRank(display: Size, pixelRatio: number, zoom: number, current: number): number {
  const needed = Math.max(display.width, display.height) * pixelRatio * zoom;
  let target = SIZE_LADDER.findIndex((s) => s.px >= needed);
  if (target < 0) target = SIZE_LADDER.length - 1;
  return target > current ? target : current;
}

export type Release = 'next' | 'previous' | 'close' | 'rest';

/**
 * What a released, unzoomed drag does. Offsets in pixels, speeds without
 * sign and directions (-1, 0 or 1) as the gesture layer reports them.
 */
export function releaseOf(
  drag: { x: number; y: number; vx: number; vy: number; dx: number; dy: number },
  size: { width: number },
  imageCount: number,
): Release {
  const turns = Math.abs(drag.x) > size.width * 0.25 || (drag.vx > FLICK_SPEED && Math.sign(drag.dx) === Math.sign(drag.x));
  if (imageCount > 1 && drag.x !== 0 && turns) return drag.x < 0 ? 'next' : 'previous';
  if (drag.y > CLOSE_DISTANCE || (drag.y > 0 && drag.vy > FLICK_SPEED && drag.dy > 0)) return 'close';
  return 'rest';
}

/** Index after a step, wrapping at both ends. */
export function stepIndex(index: number, step: number, count: number): number {
  return (((index + step) % count) + count) % count;
}

export interface Zoom {
  scale: number;
  x: number;
  y: number;
}

export const REST: Zoom = { scale: 1, x: 0, y: 0 };

/** The pan offset kept within what the scaled image covers. */
export function clampZoom(zoom: Zoom, unscaled: Size): Zoom {
  const limit = (n: number, side: number) => {
    const m = Math.max(0, (side * (zoom.scale - 1)) / 2);
    return Math.min(m, Math.max(-m, n)) || 0;
  };
  return { scale: zoom.scale, x: limit(zoom.x, unscaled.width), y: limit(zoom.y, unscaled.height) };
}

/** A double click or tap at (dx, dy) from the centre: in to 2.5 there, or back to rest. */
export function toggleZoom(current: Zoom, point: { dx: number; dy: number }, unscaled: Size): Zoom {
  if (current.scale > ZOOM_REST) return REST;
  const k = DOUBLE_TAP_ZOOM - 1;
  return clampZoom({ scale: DOUBLE_TAP_ZOOM, x: -k * point.dx, y: -k * point.dy }, unscaled);
}

/** One pinch step: `ratio` since the pinch began, about the origin's offset from the centre. */
export function pinchStep(start: Zoom, origin: { x: number; y: number }, scale: number, ratio: number, unscaled: Size): Zoom {
  return clampZoom({ scale, x: start.x - (ratio - 1) * origin.x, y: start.y - (ratio - 1) * origin.y }, unscaled);
}
