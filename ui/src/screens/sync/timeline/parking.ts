// Parking of overlapping clips of one camera: decisions of the view, made on copies.
import type { Result } from '../run/liveResults';
import { displayOffset } from './derive';

const clockOf = (r: Result): number | null =>
  typeof r.clockmark_prior_epoch === 'number' ? r.clockmark_prior_epoch : typeof r.creation_time === 'number' ? r.creation_time : null;
const rank = (r: Result) => (r.status === 'manual_override' ? 4 : r.status === 'auto_accepted' ? 2 : 0);
const dur = (r: Result): number | null => (typeof r.duration_seconds === 'number' && r.duration_seconds > 0 ? r.duration_seconds : null);

/** The camera's clock is trusted unless ≥ 2 and more than half the consecutive pairs are too close. */
export function clockTrusted(clips: readonly Result[]): boolean {
  const withCt = clips.filter((r) => typeof r.creation_time === 'number' && dur(r) !== null).sort((a, b) => a.creation_time - b.creation_time);
  const pairs = withCt.length - 1;
  let close = 0;
  for (let i = 0; i < pairs; i++) {
    const a = withCt[i];
    const b = withCt[i + 1];
    if (b.creation_time - a.creation_time < Math.min(dur(a)!, dur(b)!) - 2) close++;
  }
  return !(close >= 2 && close > pairs / 2);
}

export interface Parked {
  /** the shown copies by clip id (only those that differ from the results) */
  changed: Map<string, Result>;
  /** shown durations shortened to the gap before the next kept clip */
  shownDuration: Map<string, number>;
}

/** Parks the conflicting clips of one camera; `live` holds the ids live in a provisional snapshot. */
export function parkCamera(clips: readonly Result[], fps: number, live: ReadonlySet<string>): Parked {
  const u = 3 / fps;
  const trusted = clockTrusted(clips);
  const cands = clips
    .filter((r) => dur(r) !== null && !(r.status === 'unhooked' && typeof r.ct_prior_sec !== 'number') && !['parked', 'out_of_set', 'failed'].includes(r.status))
    .sort(
      (a, b) =>
        Number(live.has(b.clip_id)) - Number(live.has(a.clip_id)) ||
        rank(b) - rank(a) ||
        (b.placement_ncc ?? -1) - (a.placement_ncc ?? -1) ||
        (b.standard_score ?? 0) - (a.standard_score ?? 0),
    );
  const kept: Result[] = [];
  const changed = new Map<string, Result>();
  const conflicts = (c: Result, k: Result) => {
    const c0 = displayOffset(c);
    const k0 = displayOffset(k);
    const overlap = Math.min(c0 + dur(c)!, k0 + dur(k)!) - Math.max(c0, k0);
    if (overlap > u) return true;
    const cc = clockOf(c);
    const kc = clockOf(k);
    return trusted && cc !== null && kc !== null && Math.abs(cc - kc) > u && Math.sign(cc - kc) === -Math.sign(c0 - k0) && c0 !== k0;
  };
  for (const c of cands) {
    if (live.has(c.clip_id) || !kept.some((k) => conflicts(c, k))) {
      kept.push(c);
      continue;
    }
    const own = clockOf(c);
    let anchor: Result | null = null;
    if (trusted && own !== null) {
      for (const k of kept) {
        const kc = clockOf(k);
        if (rank(k) > 0 && kc !== null && (!anchor || Math.abs(kc - own) < Math.abs(clockOf(anchor)! - own))) anchor = k;
      }
    }
    if (anchor) {
      const off = displayOffset(anchor) + own! - clockOf(anchor)!;
      const moved: Result = { ...c, status: 'pending_review', ct_prior_sec: off, offset_seconds: off, offset_frames: Math.round(off * fps) };
      if (!kept.some((k) => conflicts(moved, k))) {
        kept.push(moved);
        changed.set(c.clip_id, moved);
        continue;
      }
    }
    changed.set(c.clip_id, { ...c, status: 'parked' });
  }
  const shownDuration = new Map<string, number>();
  kept.sort((a, b) => displayOffset(a) - displayOffset(b));
  for (let i = 0; i + 1 < kept.length; i++) {
    const a = kept[i];
    const next = displayOffset(kept[i + 1]);
    if (next < displayOffset(a) + dur(a)!) shownDuration.set(a.clip_id, Math.max(0, next - displayOffset(a)));
  }
  return { changed, shownDuration };
}
