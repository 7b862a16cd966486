// The live placements of a run: clip events upserted, snapshots reduced (provisional ones
// shifted so that no placement is negative), identity kept for records that did not change.

export type Result = Record<string, any> & { clip_id: string };

export interface LiveResults {
  results: readonly Result[];
  provisional: boolean;
  shiftSec: number | null;
  sawEngineSnapshot: boolean;
}

export const EMPTY_LIVE: LiveResults = { results: [], provisional: false, shiftSec: null, sawEngineSnapshot: false };

const FINAL_STATUSES = new Set(['parked', 'out_of_set', 'failed']);

/** A "clip_progress" event as a result, or null when it is not a finished placement. */
export function clipProgressResult(e: Record<string, any>): Result | null {
  if (e.state !== 'done' || !e.device_id || !e.clip_name || typeof e.offset_seconds !== 'number') return null;
  return {
    clip_id: String(e.clip_id ?? `${e.device_id}/${e.clip_name}`),
    device_id: e.device_id,
    clip_name: e.clip_name,
    offset_frames: typeof e.offset_frames === 'number' ? e.offset_frames : 0,
    offset_seconds: e.offset_seconds,
    standard_score: typeof e.score === 'number' ? e.score : 0,
    confidence_bucket: typeof e.bucket === 'string' ? e.bucket : 'low',
    status: FINAL_STATUSES.has(e.status) ? e.status : 'pending_review',
    duration_seconds: typeof e.duration_seconds === 'number' ? e.duration_seconds : null,
    chronology_expected_sec: null,
    chronology_agrees: null,
    manual_override_frames: null,
    auto_offset_frames: null,
  };
}

export function upsert(s: LiveResults, r: Result): LiveResults {
  const i = s.results.findIndex((x) => x.clip_id === r.clip_id);
  const results = i < 0 ? [...s.results, r] : s.results.map((x, k) => (k === i ? r : x));
  return { ...s, results };
}

/** `next` with each record equal (as JSON) to one in `prev` replaced by that very object. */
function keepIdentity(prev: readonly Result[], next: readonly Result[]): Result[] {
  const byId = new Map(prev.map((r) => [r.clip_id, r]));
  return next.map((r) => {
    const old = byId.get(r.clip_id);
    return old && JSON.stringify(old) === JSON.stringify(r) ? old : r;
  });
}

const sameList = (a: readonly Result[], b: readonly Result[]) => a.length === b.length && a.every((r, i) => r === b[i]);

const moved = (r: Result, by: number, fps: number): Result =>
  by === 0 ? r : { ...r, offset_seconds: r.offset_seconds + by, offset_frames: Math.round((r.offset_seconds + by) * fps) };

export interface Snapshot {
  provisional?: boolean;
  results?: Result[];
}

/** Reduces a "placement_snapshot" (or, with `cancelled`, a "run_cancelled") into the state. */
export function reduceSnapshot(s: LiveResults, snap: Snapshot, fps: number, cancelled = false): LiveResults {
  const incoming = Array.isArray(snap.results) ? snap.results.filter((r) => r && typeof r.clip_id === 'string') : [];
  if (cancelled || !snap.provisional) {
    const results = keepIdentity(s.results, incoming);
    if (!cancelled && s.sawEngineSnapshot && !s.provisional && s.shiftSec === null && sameList(results, s.results)) return s;
    return { results, provisional: false, shiftSec: null, sawEngineSnapshot: true };
  }
  if (s.sawEngineSnapshot && !s.provisional) return s;
  const ids = new Set(incoming.map((r) => r.clip_id));
  const oldShift = s.provisional ? (s.shiftSec ?? 0) : 0;
  const absent = s.provisional ? s.results.filter((r) => !ids.has(r.clip_id)) : [];
  const offsets = [...incoming.map((r) => r.offset_seconds), ...absent.map((r) => r.offset_seconds - oldShift)].filter((v) => Number.isFinite(v));
  const min = offsets.length ? Math.min(...offsets) : 0;
  // the first shift moves nothing left of 0 when every placement is already positive
  const shift = Math.max(0, -min, s.provisional ? (s.shiftSec ?? 0) : 0);
  const next = [...incoming.map((r) => moved(r, shift, fps)), ...absent.map((r) => moved(r, shift - oldShift, fps))];
  const results = keepIdentity(s.results, next);
  if (s.provisional && s.shiftSec === shift && sameList(results, s.results)) return s;
  return { results, provisional: true, shiftSec: shift, sawEngineSnapshot: s.sawEngineSnapshot };
}

/** The document with `records` merged into its results by `clip_id` (new ones appended). */
export function withResults<D extends object>(doc: D, records: readonly Result[]): D {
  const sd: Record<string, any> = (doc as { sync_data?: Record<string, any> | null }).sync_data ?? {};
  const list: Result[] = Array.isArray(sd.corvane_results) ? [...sd.corvane_results] : [];
  for (const r of records) {
    if (!r || typeof r.clip_id !== 'string') continue;
    const i = list.findIndex((x) => x.clip_id === r.clip_id);
    if (i < 0) list.push(r);
    else list[i] = r;
  }
  return { ...doc, sync_data: { ...sd, corvane_results: list } };
}
