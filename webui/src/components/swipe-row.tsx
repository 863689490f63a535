// A list row whose actions lie behind it at the right edge and show when the
// row is dragged left. Vertical movement stays with the page, a tap is not a
// drag, and the click that ends a drag never reaches the row's content.
import { useRef, useState, type DragEvent, type MouseEvent, type ReactNode } from 'react';
import { useDrag } from '@use-gesture/react';
import './swipe-row.css';

export interface SwipeAction {
  icon: ReactNode;
  label: string;
  testid: string;
  danger?: boolean;
  onClick(): void;
}

export interface SwipeRowProps {
  actions: readonly SwipeAction[];
  children: ReactNode;
  className?: string;
}

/** Each action's width in the strip (px). */
export const ACTION_WIDTH = 72;
/** How far past its actions the row may be pulled (px). */
export const OVERDRAG = 24;
/** A release faster than this (px/ms) goes the way the finger went. */
export const FLICK_SPEED = 0.3;

/** The content's offset while dragging: from where the row rests, within [-(strip + overdrag), 0]. */
export function dragOffset(open: boolean, strip: number, movementX: number): number {
  return Math.min(0, Math.max(-(strip + OVERDRAG), (open ? -strip : 0) + movementX));
}

/**
 * Whether the row rests open after a release: a flick opens going left and
 * closes going right; a slow release opens past half the strip.
 */
export function opensOnRelease(offset: number, strip: number, speedX: number, directionX: number): boolean {
  if (Math.abs(speedX) > FLICK_SPEED && directionX !== 0) return directionX < 0;
  return offset < -strip / 2;
}

export function SwipeRow({ actions, children, className }: SwipeRowProps) {
  const strip = ACTION_WIDTH * actions.length;
  const [open, setOpen] = useState(false);
  /** The live offset while a drag is under way, else null (the row rests). */
  const [dragging, setDragging] = useState<number | null>(null);
  const openRef = useRef(open);
  openRef.current = open;
  /** Set by a drag's release so that the click it ends is swallowed. */
  const justDragged = useRef(false);

  const bind = useDrag(
    ({ tap, last, movement: [mx], velocity: [vx], direction: [dx] }) => {
      if (tap || strip === 0) return;
      const offset = dragOffset(openRef.current, strip, mx);
      if (!last) {
        setDragging(offset);
        return;
      }
      setDragging(null);
      setOpen(opensOnRelease(offset, strip, vx, dx));
      justDragged.current = true;
      setTimeout(() => {
        justDragged.current = false;
      }, 0);
    },
    { axis: 'x', filterTaps: true, pointer: { touch: true } },
  );

  const onClickCapture = (e: MouseEvent) => {
    if (justDragged.current) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (openRef.current) {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
    }
  };

  const onDragStart = (e: DragEvent) => {
    if (!(e.target instanceof Element && e.target.closest('[draggable="true"]'))) e.preventDefault();
  };

  const offset = dragging ?? (open ? -strip : 0);
  return (
    <div className={className ? `swipe-row ${className}` : 'swipe-row'} data-open={open ? 'true' : 'false'}>
      <div className="swipe-row-actions" style={{ width: strip }} aria-hidden={!open}>
        {actions.map((action) => (
          <button
            key={action.testid}
            type="button"
            className={action.danger ? 'swipe-row-action danger' : 'swipe-row-action'}
            style={{ width: ACTION_WIDTH }}
            tabIndex={open ? 0 : -1}
            data-testid={action.testid}
            onClick={(e) => {
              e.stopPropagation();
              setOpen(false);
              action.onClick();
            }}
          >
            <span className="swipe-row-action-icon" aria-hidden="true">
              {action.icon}
            </span>
            <span className="swipe-row-action-label">{action.label}</span>
          </button>
        ))}
      </div>
      <div
        {...bind()}
        className="swipe-row-content"
        data-testid="swipe-row-content"
        onClickCapture={onClickCapture}
        onDragStart={onDragStart}
        style={{ transform: `translateX(${offset}px)`, transition: dragging === null ? 'transform 0.2s ease' : 'none' }}
      >
        {children}
      </div>
    </div>
  );
}
