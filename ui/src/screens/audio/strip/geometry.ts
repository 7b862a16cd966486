// What the sticky strip draws: the session's length, its drops, and where a moved track start
// lands (snapped to the nearest beat unless the move is free).

/** A drop of the session: its time and, when the grid gives one, its score. */
export interface SessionDrop {
  t: number;
  score?: number;
}

type Doc = Record<string, any>;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The drops of a grid's list (times, or records with `t_sec`, `t` or `time`), sorted by time. */
export function sessionDrops(list: unknown): SessionDrop[] {
  if (!Array.isArray(list)) return [];
  const out: SessionDrop[] = [];
  for (const d of list) {
    if (finite(d)) out.push({ t: d });
    else if (d && typeof d === 'object') {
      const r = d as Doc;
      const t = [r.t_sec, r.t, r.time].find(finite);
      if (t === undefined) continue;
      out.push(finite(r.score) ? { t, score: r.score } : { t });
    }
  }
  return out.sort((a, b) => a.t - b.t);
}

/** The beat times of a grid, ascending. */
export const gridBeats = (grid: Doc | null | undefined): number[] =>
  Array.isArray(grid?.beats) ? (grid!.beats as unknown[]).filter(finite).sort((a, b) => a - b) : [];

/** The strip's length in seconds: the longest of the session audio, the timeline, the tracks and the drops (at least 1). */
export function sessionLength(opts: { audioSec?: number | null; timeline?: Doc | null; tracks?: { end_time: number }[]; drops?: SessionDrop[] }): number {
  let len = 1;
  if (finite(opts.audioSec)) len = Math.max(len, opts.audioSec);
  const rate = finite(opts.timeline?.sample_rate) && opts.timeline!.sample_rate > 0 ? opts.timeline!.sample_rate : 48_000;
  for (const lane of Array.isArray(opts.timeline?.lanes) ? opts.timeline!.lanes : [])
    for (const c of Array.isArray(lane?.clips) ? lane.clips : []) {
      const end = (Number(c.start_sample) + Number(c.length_samples)) / rate;
      if (Number.isFinite(end)) len = Math.max(len, end);
    }
  for (const t of opts.tracks ?? []) if (finite(t.end_time)) len = Math.max(len, t.end_time);
  for (const d of opts.drops ?? []) len = Math.max(len, d.t);
  return len;
}

/** The beat nearest to `t` (ties to the earlier one); `t` itself without beats. */
export function nearestBeat(t: number, beats: readonly number[]): number {
  if (!beats.length) return t;
  let lo = 0;
  let hi = beats.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (beats[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  const after = beats[lo];
  const before = lo > 0 ? beats[lo - 1] : after;
  return t - before <= after - t ? before : after;
}

/** Millisecond rounding, so that repeated 0.1 s steps stay exact. */
const ms = (t: number) => Math.round(t * 1000) / 1000;

/** A track start moved to `t`: on the nearest beat unless free, kept inside [0, end). */
export function placeStart(t: number, end: number, beats: readonly number[], free: boolean): number {
  const at = free ? t : nearestBeat(t, beats);
  return ms(Math.min(Math.max(0, at), Math.max(0, end - 0.1)));
}

/** A track start nudged by a key: 1 s, or 0.1 s with Shift, kept inside [0, end). */
export const nudgeStart = (start: number, end: number, dir: -1 | 1, fine: boolean): number =>
  ms(Math.min(Math.max(0, start + dir * (fine ? 0.1 : 1)), Math.max(0, end - 0.1)));
