// The clips to review and the cycling bar.

export interface Placed {
  clip_id: string;
  status: string;
  inSet: boolean;
  hasPrior: boolean;
  x: number;
}

/** pending_review, timestamp_positioned and unhooked clips in the set (or unhooked without a prior), by position. */
export function reviewTargets<T extends Placed>(items: readonly T[]): T[] {
  return items
    .filter((i) => (['pending_review', 'timestamp_positioned', 'unhooked'].includes(i.status) && i.inSet) || (i.status === 'unhooked' && !i.hasPrior))
    .sort((a, b) => a.x - b.x);
}

export function reviewBarText(n: number, focus: number | null): string {
  if (focus !== null) return `${focus + 1} / ${n} · ← → to cycle`;
  return n === 1 ? '1 clip needs manual review' : `${n} clips need manual review`;
}

export const REVIEW_TIP = 'Focus the next clip to review (← → cycles, Esc exits)';

/** The next (dir 1) or previous (dir −1) clip, wrapping. */
export function cycle(focus: number | null, n: number, dir: 1 | -1): number {
  if (n === 0) return 0;
  if (focus === null) return dir > 0 ? 0 : n - 1;
  return (((focus + dir) % n) + n) % n;
}

/** The zoom that centres a review clip: min(Z, 12). */
export const reviewZoom = (Z: number): number => Math.min(Z, 12);
