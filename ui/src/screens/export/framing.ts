// Framing arithmetic: the crop window of a target aspect inside a camera's frame, its stored
// rectangle, the automatic path's position and median, the per-camera status line, and the
// waits between tries of a camera's still frame.

export type Axis = 'x' | 'y';

export interface CropWindow {
  /** the axis the window moves along */
  axis: Axis;
  /** its size along that axis, as a fraction of the frame */
  size: number;
}

/** "9:16" → 0.5625; null for anything else. */
export function parseAspect(text: string): number | null {
  const m = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(text);
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? w / h : null;
}

/** Source aspect A, target aspect T: narrower targets move sideways (width T/A), wider ones up and down (height A/T). */
export function cropWindow(source: number, target: number): CropWindow {
  return target < source ? { axis: 'x', size: target / source } : { axis: 'y', size: source / target };
}

/** A centre kept so the window stays inside the frame. */
export function clampCentre(c: number, w: CropWindow): number {
  const half = w.size / 2;
  if (!Number.isFinite(c)) return 0.5;
  return Math.min(1 - half, Math.max(half, c));
}

/** The centre of a stored rectangle [x, y, w, h] along the window's axis (0.5 without one), clamped. */
export function centreOfRect(rect: unknown, w: CropWindow): number {
  if (!Array.isArray(rect) || rect.length !== 4 || !rect.every((v) => typeof v === 'number' && Number.isFinite(v))) return clampCentre(0.5, w);
  const [x, y, rw, rh] = rect as number[];
  return clampCentre(w.axis === 'x' ? x + rw / 2 : y + rh / 2, w);
}

/** The rectangle stored for a centre: [x, 0, T/A, 1] or [0, y, 1, A/T]. */
export function rectOf(centre: number, w: CropWindow): [number, number, number, number] {
  const start = clampCentre(centre, w) - w.size / 2;
  return w.axis === 'x' ? [start, 0, w.size, 1] : [0, start, 1, w.size];
}

export const ARROW_STEP = 0.02;

export type PathPoint = [number, number, number];

/** The path's value along the axis at time t: linear between points, the end values outside. */
export function pathAt(path: PathPoint[], t: number, axis: Axis): number | null {
  if (!path.length) return null;
  const k = axis === 'x' ? 1 : 2;
  if (t <= path[0][0]) return path[0][k];
  const last = path[path.length - 1];
  if (t >= last[0]) return last[k];
  for (let i = 1; i < path.length; i++) {
    const a = path[i - 1];
    const b = path[i];
    if (t <= b[0]) {
      const span = b[0] - a[0];
      return span > 0 ? a[k] + ((t - a[0]) / span) * (b[k] - a[k]) : b[k];
    }
  }
  return last[k];
}

/** The median of the path's values along the axis (the mean of the middle two for an even count). */
export function pathMedian(path: PathPoint[], axis: Axis): number | null {
  if (!path.length) return null;
  const k = axis === 'x' ? 1 : 2;
  const v = path.map((p) => p[k]).sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

/** Points of a `clip_path` reply that are three finite numbers. */
export const readPath = (v: unknown): PathPoint[] =>
  Array.isArray(v) ? (v.filter((p) => Array.isArray(p) && p.length >= 3 && p.slice(0, 3).every((n: unknown) => typeof n === 'number' && Number.isFinite(n))) as PathPoint[]) : [];

export type AnalysisState = 'missing' | 'analyzing' | 'ready' | 'no_person' | 'cancelled' | 'unavailable' | 'failed';

export function statusText(mode: 'fixed' | 'auto', state: AnalysisState, percent: number): string {
  if (mode === 'fixed') return 'Fixed for every shot of this camera';
  switch (state) {
    case 'cancelled':
      return 'Analysis cancelled';
    case 'unavailable':
      return 'Analysis is not available';
    case 'failed':
      return 'Analysis failed';
    case 'no_person':
      return 'No person found: centered on the stage';
    case 'ready':
      return 'Ready';
    default:
      return `Analyzing… ${Math.round(percent)}%`;
  }
}

export const analysisEnded = (s: AnalysisState) => s === 'cancelled' || s === 'unavailable' || s === 'failed';

export const STILL_FIRST_WAIT_MS = 2_000;
export const STILL_MAX_WAIT_MS = 30_000;
export const STILL_404_TRIES = 3;

/**
 * The wait before the next try of a still that failed with `status` after `tries` earlier
 * retries of that kind, or null to give up: a 503 waits 2 s, doubling up to 30 s, without end;
 * a 404 is tried again up to 3 times every 2 s; anything else is not retried.
 */
export function stillRetryWait(status: number, tries: number): number | null {
  if (status === 503) return Math.min(STILL_MAX_WAIT_MS, STILL_FIRST_WAIT_MS * 2 ** tries);
  if (status === 404) return tries < STILL_404_TRIES ? STILL_FIRST_WAIT_MS : null;
  return null;
}

export const FRAMING_LOAD_FAILED = 'Could not load framing.';
export const FRAMING_SAVE_FAILED = 'Could not save framing.';
export const FRAMING_ANALYZE_FAILED = 'Could not analyze framing.';
export const FRAMING_HISTORY = 50;

export interface FramingChoice {
  mode: 'fixed' | 'auto';
  rect?: [number, number, number, number];
}

export type FramingMap = Record<string, Record<string, FramingChoice>>;

/** The framing map of a cuts document (an empty one when absent or unreadable). */
export function framingOf(doc: object | null): FramingMap {
  const f = (doc as { framing?: unknown } | null)?.framing;
  return f && typeof f === 'object' && !Array.isArray(f) ? (f as FramingMap) : {};
}

/** A copy of the map with one camera's choice for one aspect replaced. */
export function withChoice(map: FramingMap, device: string, aspect: string, choice: FramingChoice): FramingMap {
  return { ...map, [device]: { ...(map[device] ?? {}), [aspect]: choice } };
}

/** A camera's source aspect from its clip's "WxH" and rotation (quarter turns swap); 16/9 when unknown. */
export function sourceAspect(resolution: unknown, rotation: unknown): number {
  const m = typeof resolution === 'string' ? /^(\d+)\s*[x×]\s*(\d+)$/.exec(resolution) : null;
  if (!m) return 16 / 9;
  let w = Number(m[1]);
  let h = Number(m[2]);
  const r = (((typeof rotation === 'number' ? rotation : 0) % 360) + 360) % 360;
  if (r === 90 || r === 270) [w, h] = [h, w];
  return w > 0 && h > 0 ? w / h : 16 / 9;
}
