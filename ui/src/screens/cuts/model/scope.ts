// Scope of a sequence, placed footage of each camera, and the spans a camera must cover.
import type { Cut, Sequence } from './types';

export interface Span {
  start: number;
  end: number;
}

export interface PlacedClip {
  device_id: string;
  start_sec: number;
  end_sec: number;
  status: string;
  clip_name?: string;
  /** "WxH" as the clip was recorded */
  size?: string | null;
  /** degrees the clip is turned */
  rotation?: number;
}

/** Clip statuses that put a clip on the session timeline. */
export const PLACED_STATUSES: ReadonlySet<string> = new Set([
  'auto_accepted',
  'pending_review',
  'manual_override',
  'timestamp_positioned',
  'clockmark_positioned',
  'clock_positioned',
]);

const placed = (clips: readonly PlacedClip[], device: string) =>
  clips.filter((c) => c.device_id === device && PLACED_STATUSES.has(c.status) && c.end_sec > c.start_sec);

/**
 * The range a sequence's cuts live in: an In/Out sequence's own range, else from its first
 * cut (or the set start) to the set end.
 */
export function sequenceScope(seq: Sequence | undefined, set: Span): Span {
  if (seq && typeof seq.in_sec === 'number' && typeof seq.out_sec === 'number' && seq.out_sec > seq.in_sec) {
    return { start: seq.in_sec, end: seq.out_sec };
  }
  const first = seq?.cuts[0]?.t_start_sec;
  return { start: typeof first === 'number' ? Math.min(first, set.end) : set.start, end: set.end };
}

/** Where cut `i` ends: the next cut's start, or the scope end. */
export const cutEnd = (cuts: readonly Cut[], i: number, scopeEnd: number): number =>
  i + 1 < cuts.length ? cuts[i + 1].t_start_sec : scopeEnd;

/** The index of the cut that plays at `t` (−1 before the first). */
export function cutIndexAt(cuts: readonly Cut[], t: number): number {
  let lo = 0;
  let hi = cuts.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cuts[mid].t_start_sec <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** True when one placed clip of the camera covers the whole span (clips are not joined). */
export function hasFootage(clips: readonly PlacedClip[], device: string, span: Span): boolean {
  return placed(clips, device).some((c) => c.start_sec <= span.start + 1e-9 && c.end_sec >= span.end - 1e-9);
}

/** The share (0..1) of the range that the union of the camera's placed clips covers. */
export function coverage(clips: readonly PlacedClip[], device: string, range: Span): number {
  const len = range.end - range.start;
  if (!(len > 0)) return 0;
  const parts = placed(clips, device)
    .map((c) => [Math.max(c.start_sec, range.start), Math.min(c.end_sec, range.end)] as const)
    .filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  let covered = 0;
  let reach = range.start;
  for (const [a, b] of parts) {
    if (b <= reach) continue;
    covered += b - Math.max(a, reach);
    reach = b;
  }
  return covered / len;
}
