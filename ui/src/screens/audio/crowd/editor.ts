// The boost editor's arithmetic: moving a boost (snapping to drops), its ramp-up and tail
// handles, the sliders' ranges and steps, and its texts. Any edit marks the boost as the user's.
import { round6, type Boost } from './types';

export const SNAP_SEC = 2;
export const SPAN_MIN_SEC = 2;
export const SPAN_MAX_SEC = 30;

export const REMOVE_CONFIRM_TEXT = 'Remove boost?';
export const SAVE_FAILED_TEXT = "Couldn't save this boost, so it won't play the old position. Try again.";
export const BUILDUP_HINT = '1 = early, 4 = explosive';

/** The hint over the waveform. */
export const dragHint = (hasDrops: boolean): string =>
  hasDrops
    ? 'Drag to move the boost: it snaps to a drop within ' + String(SNAP_SEC) + 's, Shift+drag is free.'
    : 'Drag to move the boost. There are no drops on this session to snap to.';

export const rampLabel = (sec: number): string => `Ramp-up before the drop: ${sec} seconds`;
export const tailLabel = (sec: number): string => `Tail after the drop: ${sec} seconds`;

/** Where a dragged boost lands: the nearest drop within 2 s, or where it was let go (Shift: always). */
export function snapToDrop(t: number, drops: readonly number[], free: boolean): number {
  const at = Math.max(0, t);
  if (free) return at;
  let best: number | null = null;
  for (const d of drops) if (Math.abs(d - at) <= SNAP_SEC && (best === null || Math.abs(d - at) < Math.abs(best - at))) best = d;
  return best ?? at;
}

/** A ramp-up or tail length within 2..30 s. */
export const clampSpan = (sec: number): number => round6(Math.min(SPAN_MAX_SEC, Math.max(SPAN_MIN_SEC, sec)));

/** An arrow key on the boost or an edge: ±1 s, Shift ±0.1 s. */
export const keyStep = (dir: -1 | 1, shift: boolean): number => dir * (shift ? 0.1 : 1);

const stepped = (x: number, lo: number, hi: number, step: number) => round6(Math.min(hi, Math.max(lo, Math.round(x / step) * step)));

/** Peak gain: −24..+6 dB in 0.5 dB steps. */
export const clampPeak = (db: number): number => stepped(db, -24, 6, 0.5);
/** Build-up: 1..4 in 0.1 steps. */
export const clampGamma = (g: number): number => stepped(g, 1, 4, 0.1);
/** Sustain: 0..6 s in 0.5 s steps. */
export const clampSustain = (s: number): number => stepped(s, 0, 6, 0.5);

/** A boost changed by hand: the new values, marked as the user's. */
export const editBoost = (b: Boost, patch: Partial<Boost>): Boost => ({ ...b, ...patch, user_touched: true });
