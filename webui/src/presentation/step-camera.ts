// The presentation's camera over its canvas: where each step stands, which
// step is current, how the camera moves to a step (a transition for short
// moves, a flight that zooms out for long ones) and the free camera that the
// wheel, a drag or a pinch move without leaving the step order.
//
// It owns the canvas's and the layer's transforms and the steps' classes;
// the viewer and its input handlers only call it.

export interface Camera {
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

export interface Point {
  x: number;
  y: number;
}

/** Where a pinch started: the free camera's scale, the fingers' distance and the canvas point between them. */
export interface Pinch {
  startScale: number;
  startDistance: number;
  anchor: Point;
}

export interface StepCamera {
  /** How many steps the canvas has. */
  readonly count: number;
  /** The current step, -1 before the first move. */
  readonly current: number;
  /** Whether the free camera, not the current step, decides what is shown. */
  readonly free: boolean;
  /** Moves to step `i` (ignored out of range); `fixed` overrides a transition's duration. */
  goTo(i: number, fixed?: number): void;
  /** Flies back from wherever the camera is to step `i` and leaves the free camera. */
  returnTo(i: number): void;
  /** The next step, the first after the last. */
  next(): void;
  /** The step before, the last before the first. */
  previous(): void;
  /** Hands the camera to the free camera, starting where the steps left it. */
  enterFree(): void;
  /** Stops a flight under way. */
  cancelAnimation(): void;
  /** Shows the free camera as it is. */
  showFree(): void;
  /** Moves the free camera by a distance on the screen. */
  pan(dx: number, dy: number): void;
  /** Zooms the free camera by a wheel's delta, keeping the point under the pointer. */
  zoomAt(clientX: number, clientY: number, deltaY: number): void;
  /** Starts a pinch with the free camera at two fingers' points. */
  beginPinch(a: Point, b: Point): Pinch;
  /** Zooms the free camera so that the pinch's anchor stays between the fingers. */
  pinchTo(a: Point, b: Point, pinch: Pinch): void;
  /** Fits the current step again after the viewer's size changed (not on the free camera). */
  recentre(): void;
  /** The index of the step an event's target lies in, -1 for none. */
  stepIndexOf(target: EventTarget | null): number;
}

export interface StepCameraParts {
  viewer: HTMLElement;
  layer: HTMLElement;
  canvas: HTMLElement;
  progress: HTMLElement;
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
const RECENTRE = 400;

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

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

/**
 * Places the canvas's `.step` elements (their data-x, data-y, data-rotate-z
 * and data-scale attributes) and returns the camera over them, before any
 * step is shown.
 */
export function createStepCamera({ viewer, layer, canvas, progress }: StepCameraParts, settings: CanvasSettings): StepCamera {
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

  const enterFree = () => {
    if (!free) freeCamera = { ...stepCamera };
    free = true;
  };

  /** A point relative to the viewer's centre. */
  const fromCentre = (clientX: number, clientY: number) => {
    const rect = viewer.getBoundingClientRect();
    return { x: clientX - (rect.left + rect.width / 2), y: clientY - (rect.top + rect.height / 2) };
  };

  /** The canvas point under a point relative to the centre, for the free camera. */
  const toCanvas = (m: Point, cam: Camera) => {
    const r = (cam.rot * Math.PI) / 180;
    const sx = m.x / cam.scale;
    const sy = m.y / cam.scale;
    return { x: sx * Math.cos(r) + sy * Math.sin(r) - cam.x, y: -sx * Math.sin(r) + sy * Math.cos(r) - cam.y };
  };

  return {
    get count() {
      return steps.length;
    },
    get current() {
      return current;
    },
    get free() {
      return free;
    },
    goTo,
    returnTo,
    next: () => goTo(current + 1 >= steps.length ? 0 : current + 1),
    previous: () => goTo(current <= 0 ? steps.length - 1 : current - 1),
    enterFree,
    cancelAnimation,
    showFree: () => apply(freeCamera),
    pan(dx, dy) {
      const r = (freeCamera.rot * Math.PI) / 180;
      const { scale } = freeCamera;
      freeCamera = {
        ...freeCamera,
        x: freeCamera.x + (dx * Math.cos(r) + dy * Math.sin(r)) / scale,
        y: freeCamera.y + (-dx * Math.sin(r) + dy * Math.cos(r)) / scale,
      };
      apply(freeCamera);
    },
    zoomAt(clientX, clientY, deltaY) {
      enterFree();
      cancelAnimation();
      const delta = clamp(-deltaY, -100, 100);
      const old = freeCamera.scale;
      const scale = clamp(old * 1.002 ** delta, ...FREE_SCALE);
      const c = fromCentre(clientX, clientY);
      freeCamera = { ...freeCamera, scale, x: c.x / scale + (freeCamera.x - c.x / old), y: c.y / scale + (freeCamera.y - c.y / old) };
      apply(freeCamera);
    },
    beginPinch(a, b) {
      enterFree();
      cancelAnimation();
      const mid = fromCentre((a.x + b.x) / 2, (a.y + b.y) / 2);
      return {
        startScale: freeCamera.scale,
        startDistance: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)),
        anchor: toCanvas(mid, freeCamera),
      };
    },
    pinchTo(a, b, pinch) {
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      const scale = clamp((pinch.startScale * distance) / pinch.startDistance, ...FREE_SCALE);
      const m = fromCentre((a.x + b.x) / 2, (a.y + b.y) / 2);
      // The anchor stays under the fingers' midpoint.
      const r = (freeCamera.rot * Math.PI) / 180;
      const sx = m.x / scale;
      const sy = m.y / scale;
      freeCamera = {
        ...freeCamera,
        scale,
        x: sx * Math.cos(r) + sy * Math.sin(r) - pinch.anchor.x,
        y: -sx * Math.sin(r) + sy * Math.cos(r) - pinch.anchor.y,
      };
      apply(freeCamera);
    },
    recentre() {
      if (free || current < 0) return;
      const target = targetOf(current);
      apply(target, RECENTRE);
      stepCamera = target;
    },
    stepIndexOf(target) {
      const el = target instanceof Element ? target.closest('.step') : null;
      return el ? steps.indexOf(el as HTMLElement) : -1;
    },
  };
}
