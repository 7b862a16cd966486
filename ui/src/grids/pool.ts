// Two video elements per live camera: the clip index's parity picks the visible one, and the
// hidden one is armed with the next clip 2 s before the current one ends, so that the switch
// shows a picture at once.

export const ARM_BEFORE_S = 2;

export interface GridClip {
  name: string;
  /** session time of the clip's first frame */
  startSec: number;
  /** source time the clip starts at */
  sourceInSec: number;
  durationSec: number;
  rotation?: number;
  proxyAttempt?: number;
}

/** The clip that covers t (the earlier one where two overlap), or -1. */
export function clipIndexAt(clips: readonly GridClip[], t: number): number {
  return clips.findIndex((c) => c.startSec <= t && t < c.startSec + c.durationSec);
}

/** The camera's source time for the session time t, null without a covering clip. */
export function sourceTarget(clips: readonly GridClip[], t: number): { index: number; target: number } | null {
  const i = clipIndexAt(clips, t);
  if (i < 0) return null;
  return { index: i, target: clips[i].sourceInSec + (t - clips[i].startSec) };
}

export interface PoolPlan {
  /** the clip index shown, -1 when none */
  index: number;
  visibleSlot: 0 | 1;
  /** the hidden element's clip and its exact start, when it is armed */
  armed: { slot: 0 | 1; index: number; at: number } | null;
}

export function poolPlan(clips: readonly GridClip[], t: number): PoolPlan {
  const index = clipIndexAt(clips, t);
  const visibleSlot = (Math.max(0, index) % 2) as 0 | 1;
  if (index < 0 || index + 1 >= clips.length) return { index, visibleSlot, armed: null };
  const cur = clips[index];
  const next = clips[index + 1];
  const end = cur.startSec + cur.durationSec;
  if (t < end - ARM_BEFORE_S) return { index, visibleSlot, armed: null };
  const overlap = Math.max(0, end - next.startSec);
  return { index, visibleSlot, armed: { slot: (1 - visibleSlot) as 0 | 1, index: index + 1, at: next.sourceInSec + overlap } };
}
