// The live filter during provisional snapshots: live clips outside the set, or overlapping a
// kept clip of their camera, are not shown; shown clips widen the set end.
import type { Result } from '../run/liveResults';
import { displayOffset } from './derive';

export function filterLive(live: readonly Result[], setEnd: number, shownEnd: number, fps: number): { shown: Result[]; shownEnd: number } {
  const u = 3 / fps;
  let end = Math.max(setEnd, shownEnd);
  const shown: Result[] = [];
  const byDevice = new Map<string, [number, number][]>();
  for (const r of live) {
    const a = displayOffset(r);
    const b = a + (Number(r.duration_seconds) || 0);
    const kept = byDevice.get(r.device_id) ?? [];
    if (a < 0 || b > end || kept.some(([x, y]) => Math.min(b, y) - Math.max(a, x) > u)) continue;
    kept.push([a, b]);
    byDevice.set(r.device_id, kept);
    shown.push(r);
    end = Math.max(end, b);
  }
  return { shown, shownEnd: end };
}

/** During provisional snapshots an audio lane shows its clips only when all its files lie in the set. */
export const audioLaneShowsLive = (inSet: number, fileCount: number): boolean => inSet >= fileCount;
