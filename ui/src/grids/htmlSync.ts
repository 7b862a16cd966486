// The fallback grid's synchronisation: what one video element does in a pass to follow the
// transport clock, by nudging its rate and by seeks that a pass budgets across all cameras.

export const BIG_SEEK_S = 0.5;
export const BIG_SEEKS_PER_PASS = 2;
export const THUMB_SEEK_EVERY_MS = 1_000;
export const BUFFERING_SEEK_AFTER_MS = 2_500;
export const GIVE_UP_STALE_MS = 5_000;
export const GATE_MS = 250;
/** HTMLMediaElement.HAVE_METADATA and HAVE_FUTURE_DATA */
const HAVE_METADATA = 1;
const HAVE_FUTURE_DATA = 3;

/** What a pass reads of a media element. */
export interface ElementView {
  currentTime: number;
  paused: boolean;
  seeking: boolean;
  readyState: number;
  playbackRate: number;
}

/** What the grid remembers per element between passes. */
export interface ElementMemory {
  /** element, clip and source identity: a change asks for an exact position first */
  key: string;
  positioned: boolean;
  lastSeekAt: number;
  lastTarget: number | null;
  bufferingSince: number | null;
}

export function freshMemory(key: string): ElementMemory {
  return { key, positioned: false, lastSeekAt: -Infinity, lastTarget: null, bufferingSince: null };
}

export interface PassContext {
  /** the camera's source time, null when no clip covers the session time */
  target: number | null;
  playing: boolean;
  scrubbing: boolean;
  live: boolean;
  /** on air or under the pointer */
  focused: boolean;
  /** page time, ms */
  now: number;
  /** "ok"; "stale" (only play and pause follow the transport); "gave-up" (everything pauses) */
  clock: 'ok' | 'stale' | 'gave-up';
  /** big seeks left in this pass (shared by all cameras) */
  budget: { big: number };
}

export interface Action {
  play?: boolean;
  rate?: number;
  seek?: { to: number; fast: boolean; big: boolean };
}

/** Decides one element's actions and updates its memory; the budget is spent in place. */
export function decide(v: ElementView, mem: ElementMemory, ctx: PassContext): Action {
  const a: Action = {};
  const transport = (): void => {
    a.play = ctx.playing && ctx.live;
  };
  const seek = (to: number, fast: boolean): boolean => {
    const big = Math.abs(v.currentTime - to) > BIG_SEEK_S;
    if (big) {
      if (ctx.budget.big <= 0) return false;
      ctx.budget.big--;
    }
    a.seek = { to, fast, big };
    mem.lastSeekAt = ctx.now;
    mem.lastTarget = to;
    return true;
  };
  if (ctx.clock === 'gave-up' || ctx.target === null) {
    a.play = false;
    if (ctx.target === null) mem.bufferingSince = null;
    return a;
  }
  if (ctx.clock === 'stale') {
    transport();
    return a;
  }
  const t = ctx.target;
  // a new element, clip or source first needs an exact position
  if (!mem.positioned) {
    if (v.readyState < HAVE_METADATA || v.seeking) return a;
    if (!ctx.live && ctx.now - mem.lastSeekAt < THUMB_SEEK_EVERY_MS) return a;
    if (Math.abs(v.currentTime - t) > 0.001 && !seek(t, !ctx.focused)) return a;
    mem.positioned = true;
    a.rate = 1;
    transport();
    return a;
  }
  if (v.currentTime === 0 && t > 0.25 && !v.seeking) {
    seek(t, true);
    return a;
  }
  if (ctx.playing && ctx.live) {
    a.play = true;
    if (v.seeking) return a;
    if (v.readyState < HAVE_FUTURE_DATA) {
      a.rate = 1;
      mem.bufferingSince ??= ctx.now;
      if (ctx.now - mem.bufferingSince >= BUFFERING_SEEK_AFTER_MS && seek(t, false)) mem.bufferingSince = null;
      return a;
    }
    mem.bufferingSince = null;
    const d = v.currentTime - t;
    const ad = Math.abs(d);
    if (ad > BIG_SEEK_S) {
      seek(t, !ctx.focused);
      a.rate = 1;
    } else if (ad > 0.15) a.rate = d > 0 ? 0.9 : 1.1;
    else if (ad > 0.05) a.rate = d > 0 ? 0.96 : 1.04;
    else a.rate = 1;
    return a;
  }
  // stopped, or a thumbnail
  a.play = false;
  mem.bufferingSince = null;
  if (v.seeking || Math.abs(v.currentTime - t) <= 0.05) return a;
  if (ctx.scrubbing && !ctx.focused) return a;
  if (mem.lastTarget !== null && Math.abs(mem.lastTarget - t) <= 0.05) return a;
  if (!ctx.live && ctx.now - mem.lastSeekAt < THUMB_SEEK_EVERY_MS) return a;
  seek(t, !ctx.focused);
  return a;
}

export interface LiveCandidate {
  id: string;
  onAir: boolean;
  hovered: boolean;
  weight?: number;
  needsNative: boolean;
}

/** The cameras that play live: on air and hovered first, then by weight (default 60). */
export function pickLive(cams: readonly LiveCandidate[], max: number): Set<string> {
  const order = cams
    .map((c, i) => ({ c, i }))
    .filter(({ c }) => !c.needsNative)
    .sort((a, b) => {
      const fa = a.c.onAir ? 0 : a.c.hovered ? 1 : 2;
      const fb = b.c.onAir ? 0 : b.c.hovered ? 1 : 2;
      return fa - fb || (b.c.weight ?? 60) - (a.c.weight ?? 60) || a.i - b.i;
    });
  return new Set(order.slice(0, max).map(({ c }) => c.id));
}

/** The clock's state for the pass: stale for 5 s gives up until it recovers. */
export function clockMode(state: string, staleSince: number | null, now: number): PassContext['clock'] {
  if (state !== 'stale') return 'ok';
  return staleSince !== null && now - staleSince >= GIVE_UP_STALE_MS ? 'gave-up' : 'stale';
}
