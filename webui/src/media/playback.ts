// Rules of saved playback positions shared by the players and the
// continue-watching panel.

export interface PositionLike {
  progress: number;
  duration?: number | null;
}

/** Near enough to the end to count as seen; an item without a duration never is. */
export function isFinished({ progress, duration }: PositionLike): boolean {
  if (typeof duration !== 'number' || !(duration > 0)) return false;
  return progress / duration >= 0.9 || (duration > 60 && duration - progress < 30);
}

/** Minutes and seconds without hours: 75 minutes read "75:00". */
export function formatTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const minutes = Math.floor(s / 60);
  const rest = Math.floor(s - minutes * 60);
  return `${minutes}:${String(rest).padStart(2, '0')}`;
}

/** Splits saved positions, keeping their order, into in-progress and finished; nothing at or below 0. */
export function splitPositions<T extends PositionLike>(items: readonly T[]): { inProgress: T[]; finished: T[] } {
  const inProgress: T[] = [];
  const finished: T[] = [];
  for (const item of items) {
    if (!(item.progress > 0)) continue;
    (isFinished(item) ? finished : inProgress).push(item);
  }
  return { inProgress, finished };
}
