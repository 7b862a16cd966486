// Which clips go to the pile after the set end (never a clip live in a provisional snapshot).
import type { Result } from '../run/liveResults';
import { displayOffset } from './derive';

export interface Anchors {
  /** the camera's auto_accepted and manual_override clips as [start, end] */
  spans: [number, number][];
}

export function anchorsOf(clips: readonly Result[]): Anchors {
  return {
    spans: clips
      .filter((r) => r.status === 'auto_accepted' || r.status === 'manual_override')
      .map((r) => [displayOffset(r), displayOffset(r) + (Number(r.duration_seconds) || 0)] as [number, number]),
  };
}

/** The Part's rules in order; the first that matches decides. */
export function inPile(r: Result, setEnd: number, anchors: Anchors, live: boolean): boolean {
  if (live) return false;
  const s = r.status;
  if (s === 'parked' || s === 'out_of_set' || (s === 'unhooked' && typeof r.ct_prior_sec !== 'number')) return true;
  if (s === 'clockmark_positioned' || s === 'clock_positioned' || s === 'unhooked') return false;
  if (setEnd === 0) return false;
  const off = displayOffset(r);
  if (off >= setEnd - 1) return true;
  if (s === 'timestamp_positioned' && off >= setEnd - 300) return true;
  if ((s === 'pending_review' || s === 'failed') && anchors.spans.length > 0) {
    const end = off + (Number(r.duration_seconds) || 0);
    const lo = Math.min(...anchors.spans.map((a) => a[0]));
    const hi = Math.max(...anchors.spans.map((a) => a[1]));
    if (s === 'pending_review' && r.recovered_via === 'bwf_seam') {
      if (anchors.spans.some(([a, b]) => Math.min(b, end) - Math.max(a, off) > 1)) return true;
    } else if (off > lo + 120 && off < hi - 120) return true;
    if (s === 'failed' && (end < lo - 120 || off > hi + 120)) return true;
  }
  return false;
}
