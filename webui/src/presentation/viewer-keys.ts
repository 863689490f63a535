// The presentation viewer's keys. Step keys move through the steps (wrapping
// at both ends), a digit jumps to that tenth of the presentation, Escape and
// f leave or enter full screen where the mode allows, and e enters edit
// mode; in edit mode only Escape (to leave it) and a held space (to drag the
// canvas) count, so that the keys stay free for what is being edited.
import { clamp, type StepCamera } from './step-camera';

/** What the keys and the pointer share while the viewer is shown. */
export interface InputState {
  editMode: boolean;
  /** Space held in edit mode: a drag pans the canvas. */
  spaceHeld: boolean;
  /** A mouse button went down on the canvas and has not come up. */
  dragging: boolean;
}

/** A listener as the viewer adds it and takes it away again. */
export type Listener = [EventTarget, string, EventListener, AddEventListenerOptions?];

export interface KeyContext {
  viewer: HTMLElement;
  camera: StepCamera;
  fullscreen: boolean;
  state: InputState;
  setEditMode(on: boolean): void;
  close(): void;
  openFullscreen(): void;
}

const NEXT = ['ArrowRight', 'ArrowDown', ' ', 'PageDown'];
const PREVIOUS = ['ArrowLeft', 'ArrowUp', 'PageUp'];

export function keyListeners({ viewer, camera, fullscreen, state, setEditMode, close, openFullscreen }: KeyContext): Listener[] {
  const onKeyDown = (e: KeyboardEvent) => {
    if (state.editMode) {
      if (e.key === 'Escape') {
        setEditMode(false);
        e.preventDefault();
      } else if (e.key === ' ') {
        state.spaceHeld = true;
        viewer.style.cursor = 'grab';
        e.preventDefault();
      }
      return;
    }
    const plain = !e.ctrlKey && !e.metaKey;
    let handled = true;
    if (e.key === 'Escape') {
      if (fullscreen) close();
      else handled = false;
    } else if (e.key === 'f' && plain) {
      if (!fullscreen) openFullscreen();
      else handled = false;
    } else if (NEXT.includes(e.key)) {
      camera.next();
    } else if (PREVIOUS.includes(e.key)) {
      camera.previous();
    } else if (/^[0-9]$/.test(e.key) && plain && !e.altKey) {
      const last = camera.count - 1;
      if (camera.count > 0) camera.goTo(clamp(Math.round((Number(e.key) / 10) * last), 0, last));
    } else if (e.key === 'e' && plain) {
      setEditMode(true);
    } else {
      handled = false;
    }
    if (handled) e.preventDefault();
  };

  const onKeyUp = (e: KeyboardEvent) => {
    if (e.key !== ' ' || !state.spaceHeld) return;
    state.spaceHeld = false;
    if (!state.dragging) viewer.style.cursor = '';
  };

  return [
    [viewer, 'keydown', onKeyDown as EventListener],
    [viewer, 'keyup', onKeyUp as EventListener],
  ];
}
