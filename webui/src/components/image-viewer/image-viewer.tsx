// The full-screen viewer of a message's, comment's or album's pictures:
// one at a time, with zoom, pan, swipes to the neighbours and down to
// close. It starts from the "720p" preview and asks for a sharper one only
// once the picture is drawn large enough to need it, decoding it off screen
// first so that the switch does not flicker.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type SyntheticEvent, type TransitionEvent } from 'react';
import { useGesture } from '@use-gesture/react';
import { MdSave } from 'react-icons/md';
import { useT } from '../../i18n';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { useFileSaver } from '../../media/file-saver';
import { hashHex, type HashLike } from '../../media/media-url';
import {
  REST,
  SIZE_LADDER,
  SINGLE_IMAGE_DAMPING,
  SLIDE_GAP,
  ZOOM_REST,
  MAX_ZOOM,
  clampZoom,
  displaySize,
  pinchStep,
  releaseOf,
  sharperRank,
  stepIndex,
  toggleZoom,
  type Size,
  type Zoom,
} from '../../media/image-fit';
import './image-viewer.css';

export interface ViewerImage {
  hash: HashLike;
  name?: string;
}

export interface ImageViewerProps {
  images: ViewerImage[];
  startIndex?: number;
  caption?: string;
}

const UPGRADE_DELAY_MS = 150;
const DOUBLE_TAP_MS = 300;
const CHROME_TOGGLE_MS = 250;

type Natural = Size & { tiny: boolean };
type Pending = 0 | 1 | -1 | 'close';

export function ImageViewer({ images, startIndex = 0, caption }: ImageViewerProps) {
  const tr = useT();
  const imgSrc = useMainStore((s) => s.backend.imgSrc);
  const count = images.length;
  const [index, setIndex] = useState(() => Math.min(Math.max(0, startIndex), Math.max(0, count - 1)));
  const [zoom, setZoomState] = useState<Zoom>(REST);
  const zoomRef = useRef(zoom);
  const setZoom = (z: Zoom) => {
    zoomRef.current = z;
    setZoomState(z);
  };
  const [strip, setStrip] = useState({ x: 0, y: 0, animating: false });
  const pending = useRef<Pending>(0);
  const [chrome, setChrome] = useState(true);
  const [container, setContainer] = useState<Size | null>(null);
  const [naturals, setNaturals] = useState<Record<string, Natural>>({});
  const current = images[index];
  const hex = hashHex(current.hash);
  const [sharp, setSharp] = useState({ hex, rank: 0 });
  const rank = sharp.hex === hex ? sharp.rank : 0;
  const shownHex = useRef(hex);
  shownHex.current = hex;
  const area = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const mainImage = useRef<HTMLImageElement>(null);
  const prevHalf = useRef<HTMLButtonElement>(null);
  const saver = useFileSaver(hex, current.name ?? '');
  const zoomed = zoom.scale > ZOOM_REST;

  // The modal host's dialog focuses its autofocus element when it opens.
  useLayoutEffect(() => {
    prevHalf.current?.setAttribute('autofocus', '');
    prevHalf.current?.focus();
  }, []);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setContainer({ width: el.clientWidth, height: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const step = useCallback(
    (by: 1 | -1) => {
      setZoom(REST);
      setIndex((i) => stepIndex(i, by, count));
    },
    [count],
  );

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'ArrowLeft') step(-1);
      else if (e.key === 'ArrowRight') step(1);
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [step]);

  const natural = naturals[hex];
  const display = natural && container ? displaySize(natural, container) : null;

  // The sharper preview, after the size and zoom have rested.
  useEffect(() => {
    if (!display) return;
    const timer = setTimeout(() => {
      const target = sharperRank(display, window.devicePixelRatio || 1, zoom.scale, rank);
      if (target <= rank) return;
      const img = new Image();
      img.src = imgSrc(hex, { size: SIZE_LADDER[target].size });
      img.decode().then(
        () => {
          // A picture left meanwhile keeps nothing of it.
          if (shownHex.current !== hex) return;
          setSharp((s) => (s.hex === hex ? { hex, rank: Math.max(s.rank, target) } : { hex, rank: target }));
        },
        () => {},
      );
    }, UPGRADE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [hex, display?.width, display?.height, zoom.scale, rank, imgSrc]); // eslint-disable-line react-hooks/exhaustive-deps

  const record = (h: string, askedPx: number) => (e: SyntheticEvent<HTMLImageElement>) => {
    const { naturalWidth: width, naturalHeight: height } = e.currentTarget;
    if (!width || !height) return;
    setNaturals((n) => (n[h] ? n : { ...n, [h]: { width, height, tiny: Math.max(width, height) < askedPx } }));
  };

  const unscaled = (): Size => {
    const img = mainImage.current;
    return img ? { width: img.offsetWidth, height: img.offsetHeight } : { width: 0, height: 0 };
  };
  const fromCentre = (clientX: number, clientY: number) => {
    const box = area.current!.getBoundingClientRect();
    return { dx: clientX - (box.left + box.width / 2), dy: clientY - (box.top + box.height / 2) };
  };

  // Taps on touch screens: one toggles the chrome after a pause, two zoom.
  const lastTap = useRef(0);
  const chromeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(chromeTimer.current), []);
  const tapped = (e: PointerEvent) => {
    const now = e.timeStamp;
    if (lastTap.current && now - lastTap.current < DOUBLE_TAP_MS) {
      lastTap.current = 0;
      clearTimeout(chromeTimer.current);
      setZoom(toggleZoom(zoomRef.current, fromCentre(e.clientX, e.clientY), unscaled()));
      return;
    }
    lastTap.current = now;
    clearTimeout(chromeTimer.current);
    chromeTimer.current = setTimeout(() => setChrome((c) => !c), CHROME_TOGGLE_MS);
  };

  const animateTo = (x: number, y: number, then: Pending) => {
    pending.current = then;
    setStrip({ x, y, animating: true });
  };

  useGesture(
    {
      onDrag: ({ event, movement: [mx, my], velocity: [vx, vy], direction: [dx, dy], last, tap, pinching, cancel, first, memo }) => {
        if (pinching) {
          cancel();
          return memo;
        }
        const pointer = (event as PointerEvent).pointerType;
        if (tap) {
          if (pointer === 'touch' || pointer === 'pen') tapped(event as PointerEvent);
          return memo;
        }
        if (zoomRef.current.scale > ZOOM_REST) {
          const start = (first ? zoomRef.current : memo) as Zoom;
          setZoom(clampZoom({ scale: zoomRef.current.scale, x: start.x + mx, y: start.y + my }, unscaled()));
          return start;
        }
        if (pointer === 'mouse') return memo;
        if (!last) {
          setStrip({ x: count > 1 ? mx : mx * SINGLE_IMAGE_DAMPING, y: Math.max(0, my), animating: false });
          return memo;
        }
        const box = area.current!.getBoundingClientRect();
        const release = releaseOf({ x: mx, y: my, vx, vy, dx, dy }, box, count);
        if (release === 'next') animateTo(-(box.width + SLIDE_GAP), 0, 1);
        else if (release === 'previous') animateTo(box.width + SLIDE_GAP, 0, -1);
        else if (release === 'close') animateTo(0, box.height, 'close');
        else animateTo(0, 0, 0);
        return memo;
      },
      onPinch: ({ first, last, offset: [scale], origin: [ox, oy], memo }) => {
        const start = (first ? { zoom: zoomRef.current, origin: fromCentre(ox, oy) } : memo) as { zoom: Zoom; origin: { dx: number; dy: number } };
        const next = pinchStep(start.zoom, { x: start.origin.dx, y: start.origin.dy }, scale, scale / start.zoom.scale, unscaled());
        setZoom(last && next.scale <= ZOOM_REST ? REST : next);
        return start;
      },
    },
    {
      // The whole viewer: the control halves lie over the picture.
      target: root,
      eventOptions: { passive: false },
      // Without pointer capture, so that the halves and the save button keep their clicks.
      drag: { axis: zoomed ? undefined : 'lock', filterTaps: true, pointer: { touch: true, capture: false } },
      pinch: { scaleBounds: { min: 1, max: MAX_ZOOM }, rubberband: true, from: () => [zoomRef.current.scale, 0] },
    },
  );

  const onStripEnd = (e: TransitionEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || e.propertyName !== 'transform') return;
    const move = pending.current;
    pending.current = 0;
    if (move === 'close') {
      useViewStore.getState().modal.pop();
      return;
    }
    if (move === 1 || move === -1) step(move);
    setStrip({ x: 0, y: 0, animating: false });
  };

  const neighbours = count > 1;
  const prev = neighbours ? images[stepIndex(index, -1, count)] : undefined;
  const next = neighbours ? images[stepIndex(index, 1, count)] : undefined;
  const size = SIZE_LADDER[rank];
  const label = caption ?? current.name ?? '';

  return (
    <div
      ref={root}
      className={`image-viewer${chrome ? ' chrome' : ''}`}
      data-testid="image-viewer"
      onDoubleClick={(e) => setZoom(toggleZoom(zoomRef.current, fromCentre(e.clientX, e.clientY), unscaled()))}
    >
      <div ref={area} className="image-viewer-area" data-testid="image-viewer-area">
        <div
          className="image-viewer-strip"
          data-testid="image-viewer-strip"
          onTransitionEnd={onStripEnd}
          style={{
            transform: `translate3d(${strip.x}px, ${strip.y}px, 0)`,
            opacity: Math.max(0.3, 1 - strip.y / 400),
            transition: strip.animating ? 'transform 0.25s ease-out, opacity 0.25s ease-out' : 'none',
          }}
        >
          {prev && <Neighbour src={imgSrc(prev.hash, { size: '720p' })} side="prev" onLoad={record(hashHex(prev.hash), 720)} />}
          <div className="image-viewer-slide">
            <img
              ref={mainImage}
              key={hex}
              src={imgSrc(hex, { size: size.size })}
              alt={current.name ?? ''}
              draggable={false}
              data-testid="image-viewer-image"
              onLoad={record(hex, size.px)}
              style={{
                width: display ? `${display.width}px` : undefined,
                height: display ? `${display.height}px` : undefined,
                transform: `translate3d(${zoom.x}px, ${zoom.y}px, 0) scale(${zoom.scale})`,
                transition: zoomed ? 'none' : 'transform 0.2s ease',
              }}
            />
          </div>
          {next && <Neighbour src={imgSrc(next.hash, { size: '720p' })} side="next" onLoad={record(hashHex(next.hash), 720)} />}
        </div>
      </div>
      <div className={`image-viewer-halves${zoomed ? ' zoomed' : ''}`}>
        <button ref={prevHalf} type="button" className="image-viewer-prev" data-testid="image-viewer-prev" aria-label={tr('media.viewer.previous')} title={tr('media.viewer.previous')} onClick={() => step(-1)} />
        <button type="button" className="image-viewer-next" data-testid="image-viewer-next" aria-label={tr('media.viewer.next')} title={tr('media.viewer.next')} onClick={() => step(1)} />
      </div>
      <div className="image-viewer-info" data-testid="image-viewer-info">
        <span className="image-viewer-name" data-testid="image-viewer-name">
          {label}
        </span>
        {count > 1 && <span data-testid="image-viewer-counter">{tr('media.viewer.counter', { index: index + 1, count })}</span>}
        {saver.canExport && (
          <button type="button" data-testid="image-viewer-save" title={tr('media.viewer.save')} onClick={() => void saver.save()}>
            <MdSave />
          </button>
        )}
      </div>
    </div>
  );
}

function Neighbour({ src, side, onLoad }: { src: string; side: 'prev' | 'next'; onLoad(e: SyntheticEvent<HTMLImageElement>): void }) {
  return (
    <div className={`image-viewer-slide ${side}`} data-testid={`image-viewer-${side}-slide`}>
      <img src={src} alt="" draggable={false} onLoad={onLoad} />
    </div>
  );
}
