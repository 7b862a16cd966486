// Timeline edits as pure functions: each takes the cut list and its arguments and gives the new
// list, or a refusal with the text to show. Every edit marks the cut it creates or changes.
import { SAMPLE_RATE } from '../../../lib/frames';
import { roundHalfEven } from '../../../lib/round';
import { cutEnd, hasFootage, type PlacedClip, type Span } from './scope';
import type { Cut, CutZoom, ZoomDir } from './types';

export interface Refusal {
  refused: string;
}
export type EditResult = Cut[] | Refusal;
export const isRefusal = (r: unknown): r is Refusal => typeof r === 'object' && r !== null && 'refused' in r;

/** Shortest shot a boundary drag leaves on either side. */
export const MIN_SHOT_SEC = 0.05;
/** How far a drag, a blade click or a live cut reaches for a grid point. */
export const SNAP_SEC = 1.5;
/** Cuts closer than this are the same cut. */
export const SAME_CUT_SEC = 0.01;
/** The blade's grid drops points closer than this to the previous one. */
export const GRID_THIN_SEC = 0.02;
/** How much footage a live cut needs after its time. */
export const LIVE_FOOTAGE_SEC = 0.5;

export const NO_FOOTAGE_TEXT = 'No footage for this whole cut';
export const FIRST_CUT_TEXT = "The first cut anchors the sequence, so it can't be removed";
export const ZOOM_DIR_FIRST_TEXT = 'Choose Zoom in or Zoom out first';

export const ZOOM_MIN = 10;
export const ZOOM_MAX = 30;
export const ZOOM_START = 20;
/** What "+" and "−" add to or take from a cut's zoom. */
export const ZOOM_KEY_STEP = 5;

const touched = (c: Cut, patch: Partial<Cut> = {}): Cut => ({ ...c, ...patch, user_touched: true });

/** The point of `points` nearest to `t` within `reach`, or null. */
export function nearestWithin(points: readonly number[], t: number, reach = SNAP_SEC): number | null {
  let best: number | null = null;
  for (const p of points) {
    const d = Math.abs(p - t);
    if (d <= reach && (best === null || d < Math.abs(best - t))) best = p;
  }
  return best;
}

/** The blade's grid: beats and bars together, sorted, without points within 0.02 s of the previous kept one. */
export function bladeGrid(beats: readonly number[], bars: readonly number[]): number[] {
  const all = [...beats, ...bars].filter(Number.isFinite).sort((a, b) => a - b);
  const out: number[] = [];
  for (const p of all) if (out.length === 0 || p - out[out.length - 1] > GRID_THIN_SEC) out.push(p);
  return out;
}

/**
 * Moves the start of cut `i` (the first cut is fixed). Without Shift the time snaps to the
 * nearest bar start within 1.5 s; then it is kept 0.05 s after the previous cut (or the scope
 * start) and 0.05 s before the next cut (or the scope end).
 */
export function moveBoundary(cuts: readonly Cut[], i: number, t: number, o: { bars: readonly number[]; scope: Span; free?: boolean }): EditResult {
  if (i <= 0 || i >= cuts.length || !Number.isFinite(t)) return { refused: '' };
  const snapped = o.free ? t : (nearestWithin(o.bars, t) ?? t);
  const lo = Math.max(cuts[i - 1].t_start_sec, o.scope.start) + MIN_SHOT_SEC;
  const hi = cutEnd(cuts, i, o.scope.end) - MIN_SHOT_SEC;
  if (hi < lo) return { refused: '' };
  const at = Math.min(hi, Math.max(lo, snapped));
  const out = cuts.slice();
  out[i] = touched(cuts[i], { t_start_sec: at });
  return out;
}

/**
 * Splits the cut under `t` on the beat: the click snaps to the nearest grid point within
 * 1.5 s; no split where a cut already starts within 0.01 s. The new cut keeps the camera.
 */
export function blade(cuts: readonly Cut[], t: number, grid: readonly number[], scope: Span): EditResult {
  if (!Number.isFinite(t)) return { refused: '' };
  const at = nearestWithin(grid, t) ?? t;
  if (at <= scope.start || at >= scope.end) return { refused: '' };
  if (cuts.some((c) => Math.abs(c.t_start_sec - at) < SAME_CUT_SEC)) return { refused: '' };
  let k = -1;
  for (let j = 0; j < cuts.length; j++) if (cuts[j].t_start_sec < at) k = j;
  if (k < 0) return { refused: '' };
  const host = cuts[k];
  const born: Cut = { t_start_sec: at, device_id: host.device_id, user_touched: true, zoom: null };
  return [...cuts.slice(0, k + 1), born, ...cuts.slice(k + 1)];
}

/** Gives cut `i` to another camera, only when that camera has footage for the whole shot. */
export function reassign(cuts: readonly Cut[], i: number, device: string, clips: readonly PlacedClip[], scopeEnd: number): EditResult {
  if (i < 0 || i >= cuts.length) return { refused: '' };
  const span = { start: cuts[i].t_start_sec, end: cutEnd(cuts, i, scopeEnd) };
  if (!hasFootage(clips, device, span)) return { refused: NO_FOOTAGE_TEXT };
  const out = cuts.slice();
  out[i] = touched(cuts[i], { device_id: device });
  return out;
}

/**
 * A cut made while playing: the playhead snaps to the nearest bar within 1.5 s and then to the
 * 48 kHz sample grid. The camera needs footage from there for half a second (or the rest of
 * the scope). A cut already within 0.05 s takes the camera instead, so no shot shorter than a
 * drag could make appears.
 */
export function liveCut(cuts: readonly Cut[], playhead: number, device: string, o: { bars: readonly number[]; clips: readonly PlacedClip[]; scope: Span }): EditResult {
  if (!Number.isFinite(playhead)) return { refused: '' };
  const snapped = nearestWithin(o.bars, playhead) ?? playhead;
  const t = roundHalfEven(snapped * SAMPLE_RATE) / SAMPLE_RATE;
  if (t < o.scope.start || t >= o.scope.end) return { refused: '' };
  const need = { start: t, end: t + Math.min(LIVE_FOOTAGE_SEC, o.scope.end - t) };
  if (!hasFootage(o.clips, device, need)) return { refused: NO_FOOTAGE_TEXT };
  const near = cuts.findIndex((c) => Math.abs(c.t_start_sec - t) < MIN_SHOT_SEC);
  if (near >= 0) {
    const out = cuts.slice();
    out[near] = touched(cuts[near], { device_id: device });
    return out;
  }
  const born: Cut = { t_start_sec: t, device_id: device, user_touched: true, zoom: null };
  return [...cuts.filter((c) => c.t_start_sec < t), born, ...cuts.filter((c) => c.t_start_sec > t)];
}

/** Removes cut `i`; the previous shot extends and counts as edited. Never the first. */
export function removeCut(cuts: readonly Cut[], i: number): EditResult {
  if (i === 0) return { refused: FIRST_CUT_TEXT };
  if (i < 0 || i >= cuts.length) return { refused: '' };
  const out = cuts.slice();
  out[i - 1] = touched(cuts[i - 1]);
  out.splice(i, 1);
  return out;
}

const clampZoom = (a: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(a)));

/** "Zoom in" / "Zoom out": the active direction again turns zoom off; a new one keeps the amount or starts at 20 %. */
export function pressZoomDir(z: CutZoom | null | undefined, dir: Exclude<ZoomDir, 'none'>): CutZoom {
  const amount = z ? clampZoom(z.amount) : ZOOM_START;
  if (z?.dir === dir) return { dir: 'none', amount, source: 'manual' };
  return { dir, amount, source: 'manual' };
}

/** The slider: only on a cut that zooms in or out. */
export function setZoomAmount(z: CutZoom | null | undefined, amount: number): CutZoom | Refusal {
  if (!z || z.dir === 'none') return { refused: ZOOM_DIR_FIRST_TEXT };
  if (!Number.isFinite(amount)) return { ...z };
  return { dir: z.dir, amount: clampZoom(amount), source: 'manual' };
}

/** The "+" / "−" keys: one step, on a cut that zooms. */
export const stepZoom = (z: CutZoom | null | undefined, sign: 1 | -1): CutZoom | Refusal =>
  setZoomAmount(z, (z?.amount ?? ZOOM_START) + sign * ZOOM_KEY_STEP);

/** "No zoom". */
export const noZoom = (z: CutZoom | null | undefined): CutZoom => ({ dir: 'none', amount: z ? clampZoom(z.amount) : ZOOM_START, source: 'manual' });

/** Applies a zoom change to cut `i` (null = "Let Ruxo choose"). */
export function setCutZoom(cuts: readonly Cut[], i: number, zoom: CutZoom | null): Cut[] {
  const out = cuts.slice();
  out[i] = touched(cuts[i], { zoom });
  return out;
}

// ---- In and Out ----

export interface WorkArea {
  inSec: number | null;
  outSec: number | null;
}
export const MIN_WORKAREA_SEC = 1;

const inside = (t: number, s: Span) => Math.min(s.end, Math.max(s.start, t));

/**
 * Sets In at the playhead, inside the scope. Past Out, Out moves to the scope end; at Out or
 * within 1 s before it, In stops 1 s before it (Out gives way only at the scope's start).
 */
export function setIn(w: WorkArea | null, t: number, scope: Span): WorkArea {
  let inSec = inside(t, scope);
  let outSec = w?.outSec ?? null;
  if (outSec !== null && inSec > outSec) outSec = scope.end;
  if (outSec !== null && outSec - inSec < MIN_WORKAREA_SEC) inSec = Math.max(scope.start, outSec - MIN_WORKAREA_SEC);
  if (outSec !== null && outSec - inSec < MIN_WORKAREA_SEC) outSec = Math.min(scope.end, inSec + MIN_WORKAREA_SEC);
  return { inSec, outSec };
}

/**
 * Out at the playhead: the mirror of `setIn`. Before In, In moves to the scope start; at In or
 * within 1 s after it, Out stops 1 s after it (In gives way only at the scope's end).
 */
export function setOut(w: WorkArea | null, t: number, scope: Span): WorkArea {
  let outSec = inside(t, scope);
  let inSec = w?.inSec ?? null;
  if (inSec !== null && outSec < inSec) inSec = scope.start;
  if (inSec !== null && outSec - inSec < MIN_WORKAREA_SEC) outSec = Math.min(scope.end, inSec + MIN_WORKAREA_SEC);
  if (inSec !== null && outSec - inSec < MIN_WORKAREA_SEC) inSec = Math.max(scope.start, outSec - MIN_WORKAREA_SEC);
  return { inSec, outSec };
}

export const hasWorkArea = (w: WorkArea | null | undefined): w is { inSec: number; outSec: number } =>
  !!w && w.inSec !== null && w.outSec !== null;
