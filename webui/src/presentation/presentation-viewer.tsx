// A presentation as one large canvas: every slide is a step with its own
// place, turn and size, and moving between steps moves a camera over the
// canvas, zooming out on long jumps. Besides step navigation there is a free
// camera (wheel, drag, pinch) and an edit mode that outlines the steps.
//
// The canvas is driven outside React: it is set up once when the viewer
// appears, and its users create a new viewer for another presentation.
import { useEffect, useRef } from 'react';
import { useT } from '../i18n';
import { renderSlides } from './render-slides';
import { SLIDE_STYLES } from './slide-styles';
import { highlightCode, scopedTheme } from './highlight';
import './presentation-viewer.css';

export interface PresentationData {
  title?: unknown;
  settings?: unknown;
  overview?: unknown;
  slides?: unknown;
}

export interface PresentationViewerProps {
  data: PresentationData;
  mode?: 'fullscreen' | 'embedded';
  onClose?: () => void;
  onFullscreen?: () => void;
}

interface Camera {
  x: number;
  y: number;
  scale: number;
  rot: number;
}

export interface CanvasSettings {
  width: number;
  height: number;
  maxScale: number;
  minScale: number;
  perspective: number;
}

const FIT = 0.85;
const FLY_THRESHOLD = 2500;
const MS_PER_UNIT = 0.5;
const SHORTEST = 800;
const LONGEST = 5000;
const FLY_ZOOM_OUT = 0.15;
const ROTATION_WEIGHT = 30;
const POSITION_END = 0.85;
const FREE_SCALE: [number, number] = [0.01, 8];
const DRAG_THRESHOLD = 3;
const TOUCH_MOVE = 10;
const SWIPE = 40;
const RESIZE_SETTLE = 200;
const RECENTRE = 400;

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The canvas settings; 0 counts as absent for the sizes and the perspective, and anything but a finite number as absent for all. */
export function canvasSettings(raw: unknown): CanvasSettings {
  const s = isMap(raw) ? raw : {};
  const nonZero = (v: unknown, d: number) => {
    const n = finite(v);
    return n === undefined || n === 0 ? d : n;
  };
  return {
    width: nonZero(s.width, 1400),
    height: nonZero(s.height, 900),
    maxScale: finite(s.maxScale) ?? 10,
    minScale: finite(s.minScale) ?? 0,
    perspective: nonZero(s.perspective, 1200),
  };
}

const easeInOutQuad = (u: number) => (u < 0.5 ? 2 * u * u : 1 - (2 - 2 * u) ** 2 / 2);
const easeInOutSine = (t: number) => -(Math.cos(Math.PI * t) - 1) / 2;
const easeOutCubic = (t: number) => 1 - (1 - t) ** 3;
const bezier = (a: number, m: number, b: number, s: number) => (1 - s) ** 2 * a + 2 * (1 - s) * s * m + s * s * b;

const isControl = (target: EventTarget | null) => target instanceof Element && target.closest('a, button') !== null;

export function PresentationViewer({ data, mode = 'fullscreen', onClose, onFullscreen }: PresentationViewerProps) {
  const tr = useT();
  const viewerRef = useRef<HTMLDivElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const progressRef = useRef<HTMLDivElement>(null);
  const callbacks = useRef({ onClose, onFullscreen });
  callbacks.current = { onClose, onFullscreen };
  // Set up once; later data is not picked up.
  const initial = useRef({ data, mode });

  useEffect(() => {
    const viewer = viewerRef.current!;
    const layer = layerRef.current!;
    const canvas = canvasRef.current!;
    const progress = progressRef.current!;
    const { data, mode } = initial.current;
    const fullscreen = mode === 'fullscreen';
    const settings = canvasSettings(data.settings);

    canvas.innerHTML = renderSlides({ slides: data.slides, overview: data.overview });
    highlightCode(canvas);
    const sheet = document.createElement('style');
    sheet.textContent = SLIDE_STYLES + scopedTheme('.presentation-viewer');
    viewer.appendChild(sheet);

    const steps = [...canvas.querySelectorAll<HTMLElement>('.step')];
    const placeOf = steps.map((el) => {
      const attr = (name: string, d: number) => {
        const n = Number.parseFloat(el.getAttribute(name) ?? '');
        return Number.isFinite(n) ? n : d;
      };
      return { x: attr('data-x', 0), y: attr('data-y', 0), rot: attr('data-rotate-z', 0), scale: attr('data-scale', 1) };
    });
    steps.forEach((el, i) => {
      if (!el.id) el.id = `step-${i + 1}`;
      const p = placeOf[i];
      el.style.position = 'absolute';
      el.style.transform = `translate(-50%, -50%) translate3d(${p.x}px, ${p.y}px, 0) rotateZ(${p.rot}deg) scale(${p.scale})`;
      el.style.transformStyle = 'preserve-3d';
      el.classList.add('future');
    });
    for (const el of [layer, canvas]) {
      el.style.transformStyle = 'preserve-3d';
      el.style.transition = 'none';
    }

    let stepCamera: Camera = { x: 0, y: 0, scale: 1, rot: 0 };
    let applied: Camera = stepCamera;
    let current = -1;
    let frame: number | null = null;
    let free = false;
    let freeCamera: Camera = stepCamera;
    let editMode = false;
    let spaceHeld = false;
    const drag = { active: false, didDrag: false, lastX: 0, lastY: 0 };
    const touch = {
      mode: 'none' as 'none' | 'one' | 'pinch',
      startX: 0,
      startY: 0,
      lastX: 0,
      lastY: 0,
      moved: false,
      startScale: 1,
      startDistance: 1,
      anchor: { x: 0, y: 0 },
    };
    let resizeTimer: ReturnType<typeof setTimeout> | null = null;

    const viewport = () => {
      const w = viewer.clientWidth || window.innerWidth;
      const h = viewer.clientHeight || window.innerHeight;
      return { w, h };
    };

    const targetOf = (i: number): Camera => {
      const { w, h } = viewport();
      let windowScale = Math.min(h / settings.height, w / settings.width);
      if (settings.maxScale && windowScale > settings.maxScale) windowScale = settings.maxScale;
      if (settings.minScale && windowScale < settings.minScale) windowScale = settings.minScale;
      const p = placeOf[i];
      const el = steps[i];
      const fit = Math.min((w * FIT) / (el.offsetWidth * p.scale), (h * FIT) / (el.offsetHeight * p.scale));
      return { x: -p.x, y: -p.y, scale: Math.min(fit, windowScale / p.scale), rot: -p.rot };
    };

    const apply = (cam: Camera, duration = 0) => {
      layer.style.perspective = `${settings.perspective / cam.scale}px`;
      layer.style.transform = `scale(${cam.scale})`;
      canvas.style.transform = `rotateZ(${cam.rot}deg) translate3d(${cam.x}px, ${cam.y}px, 0px)`;
      if (duration > 0) {
        const half = duration / 2;
        const zoomingIn = cam.scale >= applied.scale;
        canvas.style.transition = `transform ${duration}ms ease-in-out ${zoomingIn ? 0 : half}ms`;
        layer.style.transition = `transform ${duration}ms ease-in-out ${zoomingIn ? half : 0}ms, perspective ${duration}ms ease-in-out ${zoomingIn ? half : 0}ms`;
      } else {
        canvas.style.transition = 'none';
        layer.style.transition = 'none';
      }
      applied = cam;
    };

    const cancelAnimation = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
    };

    /** Moves along quadratic paths through `middle`; `step` sees every frame's camera. */
    const animate = (from: Camera, to: Camera, middle: Camera, duration: number, step: (cam: Camera) => void, done: () => void) => {
      cancelAnimation();
      const start = performance.now();
      const tick = () => {
        const t = duration > 0 ? Math.min(1, (performance.now() - start) / duration) : 1;
        const p = easeInOutQuad(Math.min(1, t / POSITION_END));
        const s = easeInOutSine(t);
        const r = easeOutCubic(t);
        const cam = {
          x: bezier(from.x, middle.x, to.x, p),
          y: bezier(from.y, middle.y, to.y, p),
          scale: bezier(from.scale, middle.scale, to.scale, s),
          rot: bezier(from.rot, middle.rot, to.rot, r),
        };
        apply(cam);
        step(cam);
        if (t < 1) {
          frame = requestAnimationFrame(tick);
        } else {
          frame = null;
          done();
        }
      };
      frame = requestAnimationFrame(tick);
    };

    const mark = (i: number) => {
      if (current >= 0 && current < steps.length) {
        steps[current].classList.remove('active', 'present');
        steps[current].classList.add('past');
      }
      steps[i].classList.remove('future', 'past');
      steps[i].classList.add('active', 'present');
      current = i;
      if (steps.length > 1) progress.style.width = `${(i / (steps.length - 1)) * 100}%`;
    };

    const goTo = (i: number, fixed?: number) => {
      if (i < 0 || i >= steps.length) return;
      const target = targetOf(i);
      const distance = Math.hypot(target.x - stepCamera.x, target.y - stepCamera.y, ROTATION_WEIGHT * Math.abs(target.rot - stepCamera.rot));
      const computed = Math.min(LONGEST, Math.max(SHORTEST, distance * MS_PER_UNIT));
      const hadCurrent = current >= 0;
      mark(i);
      free = false;
      cancelAnimation();
      if (distance > FLY_THRESHOLD && hadCurrent) {
        const from = stepCamera;
        const middle = {
          x: (from.x + target.x) / 2,
          y: (from.y + target.y) / 2,
          rot: (from.rot + target.rot) / 2,
          scale: Math.min(from.scale, target.scale) * FLY_ZOOM_OUT,
        };
        animate(
          from,
          target,
          middle,
          computed,
          (cam) => (stepCamera = cam),
          () => (stepCamera = target),
        );
        return;
      }
      apply(target, fixed ?? computed);
      stepCamera = target;
    };

    const returnTo = (i: number) => {
      if (i < 0 || i >= steps.length) return;
      const from = free ? freeCamera : stepCamera;
      const target = targetOf(i);
      const distance = Math.hypot(target.x - from.x, target.y - from.y);
      const duration = Math.min(3000, Math.max(800, distance * 0.3));
      const middle = {
        x: (from.x + target.x) / 2,
        y: (from.y + target.y) / 2,
        rot: (from.rot + target.rot) / 2,
        scale: Math.min(from.scale, target.scale) * (distance > 1500 ? 0.3 : 0.7),
      };
      mark(i);
      animate(
        from,
        target,
        middle,
        duration,
        (cam) => (freeCamera = cam),
        () => {
          free = false;
          stepCamera = target;
        },
      );
    };

    const next = () => goTo(current + 1 >= steps.length ? 0 : current + 1);
    const previous = () => goTo(current <= 0 ? steps.length - 1 : current - 1);

    const enterFree = () => {
      if (!free) freeCamera = { ...stepCamera };
      free = true;
    };

    const setEditMode = (on: boolean) => {
      editMode = on;
      viewer.classList.toggle('edit-mode', on);
      if (on) {
        enterFree();
        cancelAnimation();
        apply(freeCamera);
      }
    };

    const stepIndexOf = (target: EventTarget | null) => {
      const el = target instanceof Element ? target.closest('.step') : null;
      return el ? steps.indexOf(el as HTMLElement) : -1;
    };

    const pan = (dx: number, dy: number) => {
      const r = (freeCamera.rot * Math.PI) / 180;
      const { scale } = freeCamera;
      freeCamera = {
        ...freeCamera,
        x: freeCamera.x + (dx * Math.cos(r) + dy * Math.sin(r)) / scale,
        y: freeCamera.y + (-dx * Math.sin(r) + dy * Math.cos(r)) / scale,
      };
      apply(freeCamera);
    };

    /** A point relative to the viewer's centre. */
    const fromCentre = (clientX: number, clientY: number) => {
      const rect = viewer.getBoundingClientRect();
      return { x: clientX - (rect.left + rect.width / 2), y: clientY - (rect.top + rect.height / 2) };
    };

    /** The canvas point under a point relative to the centre, for the free camera. */
    const toCanvas = (m: { x: number; y: number }, cam: Camera) => {
      const r = (cam.rot * Math.PI) / 180;
      const sx = m.x / cam.scale;
      const sy = m.y / cam.scale;
      return { x: sx * Math.cos(r) + sy * Math.sin(r) - cam.x, y: -sx * Math.sin(r) + sy * Math.cos(r) - cam.y };
    };

    const onKeyDown = (e: KeyboardEvent) => {
      if (editMode) {
        if (e.key === 'Escape') {
          setEditMode(false);
          e.preventDefault();
        } else if (e.key === ' ') {
          spaceHeld = true;
          viewer.style.cursor = 'grab';
          e.preventDefault();
        }
        return;
      }
      const plain = !e.ctrlKey && !e.metaKey;
      let handled = true;
      if (e.key === 'Escape') {
        if (fullscreen) callbacks.current.onClose?.();
        else handled = false;
      } else if (e.key === 'f' && plain) {
        if (!fullscreen) callbacks.current.onFullscreen?.();
        else handled = false;
      } else if (['ArrowRight', 'ArrowDown', ' ', 'PageDown'].includes(e.key)) {
        next();
      } else if (['ArrowLeft', 'ArrowUp', 'PageUp'].includes(e.key)) {
        previous();
      } else if (/^[0-9]$/.test(e.key) && plain && !e.altKey) {
        if (steps.length > 0) goTo(clamp(Math.round((Number(e.key) / 10) * (steps.length - 1)), 0, steps.length - 1));
      } else if (e.key === 'e' && plain) {
        setEditMode(true);
      } else {
        handled = false;
      }
      if (handled) e.preventDefault();
    };

    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key !== ' ' || !spaceHeld) return;
      spaceHeld = false;
      if (!drag.active) viewer.style.cursor = '';
    };

    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      enterFree();
      cancelAnimation();
      const delta = clamp(-e.deltaY, -100, 100);
      const old = freeCamera.scale;
      const scale = clamp(old * 1.002 ** delta, ...FREE_SCALE);
      const c = fromCentre(e.clientX, e.clientY);
      freeCamera = { ...freeCamera, scale, x: c.x / scale + (freeCamera.x - c.x / old), y: c.y / scale + (freeCamera.y - c.y / old) };
      apply(freeCamera);
    };

    const onMouseDown = (e: MouseEvent) => {
      if (e.button !== 0 || isControl(e.target)) return;
      if (editMode && !spaceHeld) return;
      if (!editMode) e.preventDefault();
      Object.assign(drag, { active: true, didDrag: false, lastX: e.clientX, lastY: e.clientY });
    };

    const onMouseMove = (e: MouseEvent) => {
      if (!drag.active) return;
      const dx = e.clientX - drag.lastX;
      const dy = e.clientY - drag.lastY;
      if (Math.abs(dx) <= DRAG_THRESHOLD && Math.abs(dy) <= DRAG_THRESHOLD) return;
      drag.didDrag = true;
      drag.lastX = e.clientX;
      drag.lastY = e.clientY;
      enterFree();
      cancelAnimation();
      viewer.style.cursor = 'grabbing';
      pan(dx, dy);
    };

    const onMouseUp = () => {
      if (!drag.active) return;
      drag.active = false;
      viewer.style.cursor = editMode && spaceHeld ? 'grab' : '';
    };

    const onClick = (e: MouseEvent) => {
      if (drag.didDrag) {
        drag.didDrag = false;
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      if (free && !editMode) {
        const i = stepIndexOf(e.target);
        if (i >= 0) returnTo(i);
      }
    };

    const onDoubleClick = () => {
      if (!fullscreen) callbacks.current.onFullscreen?.();
    };

    const onTouchStart = (e: TouchEvent) => {
      if (e.touches.length === 1) {
        const t = e.touches[0];
        Object.assign(touch, { mode: 'one', startX: t.clientX, startY: t.clientY, lastX: t.clientX, lastY: t.clientY, moved: false });
      } else if (e.touches.length === 2 && fullscreen) {
        enterFree();
        cancelAnimation();
        const [a, b] = [e.touches[0], e.touches[1]];
        const mid = fromCentre((a.clientX + b.clientX) / 2, (a.clientY + b.clientY) / 2);
        Object.assign(touch, {
          mode: 'pinch',
          startScale: freeCamera.scale,
          startDistance: Math.max(1, Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY)),
          anchor: toCanvas(mid, freeCamera),
        });
      } else {
        touch.mode = 'none';
      }
    };

    const onTouchMove = (e: TouchEvent) => {
      if (fullscreen) e.preventDefault();
      if (touch.mode === 'pinch' && e.touches.length >= 2) {
        const [a, b] = [e.touches[0], e.touches[1]];
        const distance = Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
        const scale = clamp((touch.startScale * distance) / touch.startDistance, ...FREE_SCALE);
        const m = fromCentre((a.clientX + b.clientX) / 2, (a.clientY + b.clientY) / 2);
        // The anchor stays under the fingers' midpoint.
        const r = (freeCamera.rot * Math.PI) / 180;
        const sx = m.x / scale;
        const sy = m.y / scale;
        freeCamera = {
          ...freeCamera,
          scale,
          x: sx * Math.cos(r) + sy * Math.sin(r) - touch.anchor.x,
          y: -sx * Math.sin(r) + sy * Math.cos(r) - touch.anchor.y,
        };
        apply(freeCamera);
      } else if (touch.mode === 'one' && e.touches.length >= 1) {
        const t = e.touches[0];
        if (Math.abs(t.clientX - touch.startX) > TOUCH_MOVE || Math.abs(t.clientY - touch.startY) > TOUCH_MOVE) touch.moved = true;
        if (touch.moved && free && fullscreen) pan(t.clientX - touch.lastX, t.clientY - touch.lastY);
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
        if (free) return;
        const dx = touch.lastX - touch.startX;
        const dy = touch.lastY - touch.startY;
        if (Math.abs(dx) > SWIPE && Math.abs(dx) > Math.abs(dy)) {
          if (dx < 0) next();
          else previous();
        } else if (fullscreen && Math.abs(dy) > SWIPE) {
          if (dy < 0) next();
          else previous();
        }
        return;
      }
      if (!fullscreen) {
        callbacks.current.onFullscreen?.();
      } else if (free) {
        const i = stepIndexOf(e.target);
        returnTo(i >= 0 ? i : current);
      } else {
        const rect = viewer.getBoundingClientRect();
        if (touch.lastX - rect.left < rect.width / 3) previous();
        else next();
      }
    };

    const onTouchCancel = () => {
      touch.mode = 'none';
    };

    const onResize = () => {
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        if (free || current < 0) return;
        const target = targetOf(current);
        apply(target, RECENTRE);
        stepCamera = target;
      }, RESIZE_SETTLE);
    };

    const on: Array<[EventTarget, string, EventListener, AddEventListenerOptions?]> = [
      [viewer, 'keydown', onKeyDown as EventListener],
      [viewer, 'keyup', onKeyUp as EventListener],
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
      [window, 'resize', onResize],
    ];
    for (const [target, type, fn, options] of on) target.addEventListener(type, fn, options);

    if (steps.length > 0) goTo(0, 0);
    viewer.focus();

    return () => {
      cancelAnimation();
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      for (const [target, type, fn, options] of on) target.removeEventListener(type, fn, options);
      sheet.remove();
    };
  }, []);

  const fullscreen = mode === 'fullscreen';
  return (
    <div
      ref={viewerRef}
      className={`presentation-viewer ${fullscreen ? 'presentation-fullscreen' : 'presentation-embedded'}`}
      tabIndex={-1}
      data-testid="presentation-viewer"
    >
      <div ref={layerRef} className="presentation-layer" data-testid="presentation-layer">
        <div ref={canvasRef} className="presentation-canvas" data-testid="presentation-canvas" />
      </div>
      <div ref={progressRef} className="presentation-progress" data-testid="presentation-progress" />
      {fullscreen && (
        <button type="button" className="presentation-close" title={tr('common.close')} data-testid="presentation-close" onClick={() => callbacks.current.onClose?.()}>
          ×
        </button>
      )}
    </div>
  );
}
