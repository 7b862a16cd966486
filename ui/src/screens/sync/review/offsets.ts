// Moving the reviewed clip: frame steps, beat jumps, the history with undo, and the OFFSET badge.

export const HISTORY_MAX = 20;

/** The first (or last) reference beat past the clip start ± half a frame, in frames; no beats: half a second of frames. */
export function beatJump(opts: { frames: number; fps: number; beats: number[]; forward: boolean }): number {
  const { frames, fps, beats, forward } = opts;
  const step = Math.max(1, Math.round(fps * 0.5));
  if (!beats.length) return frames + (forward ? step : -step);
  const startSec = frames / fps;
  const half = 0.5 / fps;
  const snapped = beats.map((b) => Math.round(b * fps));
  if (forward) {
    const next = snapped.find((f) => f / fps > startSec + half);
    return next ?? frames;
  }
  const prev = [...snapped].reverse().find((f) => f / fps < startSec - half);
  return prev ?? frames;
}

/** The offset history: at most 20 earlier values. */
export class OffsetHistory {
  private past: number[] = [];
  push(previous: number): void {
    this.past.push(previous);
    if (this.past.length > HISTORY_MAX) this.past.shift();
  }
  undo(): number | null {
    return this.past.pop() ?? null;
  }
  get size(): number {
    return this.past.length;
  }
}

const pad = (n: number, w: number) => String(n).padStart(w, '0');

/** m:ss.mmm from one minute, else s.mmm + "s". */
export function offsetTime(sec: number): string {
  const ms = Math.round(Math.abs(sec) * 1000);
  const m = Math.floor(ms / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  const f = ms % 1000;
  return m >= 1 ? `${m}:${pad(s, 2)}.${pad(f, 3)}` : `${s}.${pad(f, 3)}s`;
}

/** "0 fr" at the automatic offset, else "+12 fr (+0.480s)". */
export function offsetBadge(frames: number, auto: number, fps: number): string {
  const diff = frames - auto;
  if (diff === 0) return '0 fr';
  const sign = diff < 0 ? '−' : '+';
  return `${sign}${Math.abs(diff)} fr (${sign}${offsetTime(diff / fps)})`;
}

/** Drag: the frames at the drag start plus the moved distance in frames. */
export const dragFrames = (startFrames: number, dx: number, fps: number, span: number, laneWidth: number) =>
  startFrames + Math.round((dx * fps * span) / laneWidth);
