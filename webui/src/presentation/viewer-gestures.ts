// The presentation viewer's pointer: the wheel zooms the free camera, a drag
// pans it (in edit mode only with space held), a click on a step flies back
// to it, and on touch a swipe or a tap on a side moves a step, a pinch zooms
// and, embedded, a tap or a double click asks for full screen.
import type { Pinch, Point, StepCamera } from './step-camera';
import type { InputState, Listener } from './viewer-keys';

export interface GestureContext {
  viewer: HTMLElement;
  camera: StepCamera;
  fullscreen: boolean;
  state: InputState;
  openFullscreen(): void;
}

const DRAG_THRESHOLD = 3;
const TOUCH_MOVE = 10;
const SWIPE = 40;

const isControl = (target: EventTarget | null) => target instanceof Element && target.closest('a, button') !== null;
const pointOf = (t: Touch): Point => ({ x: t.clientX, y: t.clientY });

export function gestureListeners({ viewer, camera, fullscreen, state, openFullscreen }: GestureContext): Listener[] {
  const drag = { didDrag: false, lastX: 0, lastY: 0 };
  const touch = {
    mode: 'none' as 'none' | 'one' | 'pinch',
    startX: 0,
    startY: 0,
    lastX: 0,
    lastY: 0,
    moved: false,
    pinch: { startScale: 1, startDistance: 1, anchor: { x: 0, y: 0 } } as Pinch,
  };

  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    camera.zoomAt(e.clientX, e.clientY, e.deltaY);
  };

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || isControl(e.target)) return;
    if (state.editMode && !state.spaceHeld) return;
    if (!state.editMode) e.preventDefault();
    state.dragging = true;
    Object.assign(drag, { didDrag: false, lastX: e.clientX, lastY: e.clientY });
  };

  const onMouseMove = (e: MouseEvent) => {
    if (!state.dragging) return;
    const dx = e.clientX - drag.lastX;
    const dy = e.clientY - drag.lastY;
    if (Math.abs(dx) <= DRAG_THRESHOLD && Math.abs(dy) <= DRAG_THRESHOLD) return;
    drag.didDrag = true;
    drag.lastX = e.clientX;
    drag.lastY = e.clientY;
    camera.enterFree();
    camera.cancelAnimation();
    viewer.style.cursor = 'grabbing';
    camera.pan(dx, dy);
  };

  const onMouseUp = () => {
    if (!state.dragging) return;
    state.dragging = false;
    viewer.style.cursor = state.editMode && state.spaceHeld ? 'grab' : '';
  };

  const onClick = (e: MouseEvent) => {
    if (drag.didDrag) {
      drag.didDrag = false;
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (camera.free && !state.editMode) {
      const i = camera.stepIndexOf(e.target);
      if (i >= 0) camera.returnTo(i);
    }
  };

  const onDoubleClick = () => {
    if (!fullscreen) openFullscreen();
  };

  const onTouchStart = (e: TouchEvent) => {
    if (e.touches.length === 1) {
      const t = e.touches[0];
      Object.assign(touch, { mode: 'one', startX: t.clientX, startY: t.clientY, lastX: t.clientX, lastY: t.clientY, moved: false });
    } else if (e.touches.length === 2 && fullscreen) {
      touch.mode = 'pinch';
      touch.pinch = camera.beginPinch(pointOf(e.touches[0]), pointOf(e.touches[1]));
    } else {
      touch.mode = 'none';
    }
  };

  const onTouchMove = (e: TouchEvent) => {
    if (fullscreen) e.preventDefault();
    if (touch.mode === 'pinch' && e.touches.length >= 2) {
      camera.pinchTo(pointOf(e.touches[0]), pointOf(e.touches[1]), touch.pinch);
    } else if (touch.mode === 'one' && e.touches.length >= 1) {
      const t = e.touches[0];
      if (Math.abs(t.clientX - touch.startX) > TOUCH_MOVE || Math.abs(t.clientY - touch.startY) > TOUCH_MOVE) touch.moved = true;
      if (touch.moved && camera.free && fullscreen) camera.pan(t.clientX - touch.lastX, t.clientY - touch.lastY);
      touch.lastX = t.clientX;
      touch.lastY = t.clientY;
    }
  };

  const onTouchEnd = (e: TouchEvent) => {
    if (touch.mode === 'pinch') {
      if (e.touches.length === 1) {
        const t = e.touches[0];
        Object.assign(touch, { mode: 'one', startX: t.clientX, startY: t.clientY, lastX: t.clientX, lastY: t.clientY, moved: true });
      } else if (e.touches.length === 0) {
        touch.mode = 'none';
      }
      return;
    }
    if (touch.mode !== 'one') return;
    touch.mode = 'none';
    const end = e.changedTouches[0];
    if (end) {
      touch.lastX = end.clientX;
      touch.lastY = end.clientY;
    }
    if (isControl(e.target)) return;
    // The gesture is handled here; no click or double click follows it.
    if (e.cancelable) e.preventDefault();
    if (touch.moved) {
      if (camera.free) return;
      const dx = touch.lastX - touch.startX;
      const dy = touch.lastY - touch.startY;
      if (Math.abs(dx) > SWIPE && Math.abs(dx) > Math.abs(dy)) {
        if (dx < 0) camera.next();
        else camera.previous();
      } else if (fullscreen && Math.abs(dy) > SWIPE) {
        if (dy < 0) camera.next();
        else camera.previous();
      }
      return;
    }
    if (!fullscreen) {
      openFullscreen();
    } else if (camera.free) {
      const i = camera.stepIndexOf(e.target);
      camera.returnTo(i >= 0 ? i : camera.current);
    } else {
      const rect = viewer.getBoundingClientRect();
      if (touch.lastX - rect.left < rect.width / 3) camera.previous();
      else camera.next();
    }
  };

  const onTouchCancel = () => {
    touch.mode = 'none';
  };

  return [
    [viewer, 'wheel', onWheel as EventListener, { passive: false }],
    [viewer, 'mousedown', onMouseDown as EventListener],
    [viewer, 'click', onClick as EventListener],
    [viewer, 'dblclick', onDoubleClick as EventListener],
    [viewer, 'touchstart', onTouchStart as EventListener, { passive: true }],
    [viewer, 'touchmove', onTouchMove as EventListener, { passive: false }],
    [viewer, 'touchend', onTouchEnd as EventListener, { passive: false }],
    [viewer, 'touchcancel', onTouchCancel as EventListener],
    [window, 'mousemove', onMouseMove as EventListener],
    [window, 'mouseup', onMouseUp as EventListener],
  ];
}
