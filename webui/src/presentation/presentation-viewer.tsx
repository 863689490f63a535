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
import { canvasSettings, createStepCamera } from './step-camera';
import { gestureListeners } from './viewer-gestures';
import { keyListeners, type InputState, type Listener } from './viewer-keys';
import './presentation-viewer.css';

export interface PresentationData {
  title?: unknown;
  settings?: unknown;
  overview?: unknown;
  slides?: unknown;
}

export { canvasSettings, type CanvasSettings } from './step-camera';

export interface PresentationViewerProps {
  data: PresentationData;
  mode?: 'fullscreen' | 'embedded';
  onClose?: () => void;
  onFullscreen?: () => void;
}

// Waits for a resize to settle before the step is fitted again.
const RESIZE_SETTLE = 200;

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

    const camera = createStepCamera({ viewer, layer, canvas, progress }, settings);
    const state: InputState = { editMode: false, spaceHeld: false, dragging: false };
    const openFullscreen = () => callbacks.current.onFullscreen?.();

    const setEditMode = (on: boolean) => {
      state.editMode = on;
      viewer.classList.toggle('edit-mode', on);
      if (on) {
        camera.enterFree();
        camera.cancelAnimation();
        camera.showFree();
      }
    };

    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    const onResize = () => {
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        camera.recentre();
      }, RESIZE_SETTLE);
    };

    const on: Listener[] = [
      ...keyListeners({ viewer, camera, fullscreen, state, setEditMode, close: () => callbacks.current.onClose?.(), openFullscreen }),
      ...gestureListeners({ viewer, camera, fullscreen, state, openFullscreen }),
      [window, 'resize', onResize],
    ];
    for (const [target, type, fn, options] of on) target.addEventListener(type, fn, options);

    if (camera.count > 0) camera.goTo(0, 0);
    viewer.focus();

    return () => {
      camera.cancelAnimation();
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
