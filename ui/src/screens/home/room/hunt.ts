// The mascot's pointer hunt, stepped with the time passed: it notices a pointer that moves in
// the room, crouches, trots over, swipes at it three times, stares, and walks back home.
// Units are the room's scaled units: x along the floor, y up from the floor.

export const HUNT = {
  /** a pointer counts as fresh this long after it moved */
  freshMs: 2_600,
  /** distance from the head within which the mascot becomes alert */
  interest: 340,
  /** distance from the shoulder within which a swipe lands near the pointer */
  reach: 104,
  alertMs: 320,
  stalkMs: 460,
  batMs: 620,
  maxBats: 3,
  stareMs: 1_700,
  /** units per ms */
  trotSpeed: 0.31,
  backSpeed: 0.25,
  /** where it stops beside the pointer */
  standOff: 62,
  /** the floor's ends it never passes */
  margin: 96,
  head: { stand: 158, ambush: 96 },
  shoulder: { stand: 46, ambush: 62 },
  /** a pointer this far above the head and this close aside is out of reach: the head tilts */
  tooHighUp: 150,
  tooHighAside: 120,
  /** the loop sleeps once the pointer has been still this long and the mascot is home */
  sleepMs: 4_000,
} as const;

export type HuntMode = 'idle' | 'alert' | 'stalk' | 'watch' | 'trot' | 'bat' | 'stare' | 'back';
export type Posture = 'stand' | 'ambush';

export interface Hunt {
  mode: HuntMode;
  x: number;
  homeX: number;
  /** the time the mode began */
  since: number;
  bats: number;
  facing: 1 | -1;
  tilt: boolean;
  /** going home after a stare: the pointer is ignored until home */
  resting: boolean;
}

export interface Point {
  x: number;
  y: number;
}

export interface HuntInput {
  now: number;
  /** the pointer in room units, or null when it left the room */
  pointer: Point | null;
  /** when the pointer last moved */
  movedAt: number;
  /** the floor's length in room units */
  width: number;
}

export interface HuntStep {
  hunt: Hunt;
  /** the third swipe missed: the mascot says so */
  almost: boolean;
}

export const startHunt = (homeX: number, now: number): Hunt => ({ mode: 'idle', x: homeX, homeX, since: now, bats: 0, facing: 1, tilt: false, resting: false });

export const postureOf = (mode: HuntMode): Posture => (mode === 'stalk' || mode === 'watch' || mode === 'bat' ? 'ambush' : 'stand');

const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

export function headOf(h: Hunt): Point {
  return { x: h.x, y: HUNT.head[postureOf(h.mode)] };
}

export function tooHigh(h: Hunt, p: Point): boolean {
  return p.y - headOf(h).y > HUNT.tooHighUp && Math.abs(p.x - h.x) < HUNT.tooHighAside;
}

/** Moves `x` toward `target` by at most `step`. */
const approach = (x: number, target: number, step: number) => (Math.abs(target - x) <= step ? target : x + Math.sign(target - x) * step);

/** One step of `dt` ms ending at `input.now`. */
export function stepHunt(h: Hunt, dt: number, input: HuntInput): HuntStep {
  const { now, pointer: p } = input;
  const fresh = p !== null && now - input.movedAt < HUNT.freshMs;
  const lo = Math.min(HUNT.margin, input.width / 2);
  const hi = Math.max(input.width - HUNT.margin, input.width / 2);
  const to = (mode: HuntMode, patch: Partial<Hunt> = {}): HuntStep => ({ hunt: { ...h, ...patch, mode, since: now }, almost: false });
  const stay = (patch: Partial<Hunt> = {}): HuntStep => ({ hunt: { ...h, ...patch }, almost: false });
  const held = now - h.since;
  const goBack = (resting = false) =>
    h.x === h.homeX ? to('idle', { bats: 0, tilt: false, resting: false }) : to('back', { bats: 0, tilt: false, resting, facing: h.homeX < h.x ? -1 : 1 });
  // interest is lost when the pointer is still, gone, or far from the head
  const lost = !fresh || dist(headOf(h), p!) > HUNT.interest;
  const facing = (): 1 | -1 => (p && p.x < h.x ? -1 : 1);
  const inReach = () => p !== null && inReachOf(h, p);
  // after crouching or a swipe: swipe again, hold still under a pointer too high, or trot over
  const engage = (): HuntStep => {
    if (inReach()) return to('bat', { facing: facing(), tilt: false });
    if (tooHigh(h, p!)) return to('watch', { facing: facing(), tilt: true });
    return to('trot', { facing: facing(), tilt: false });
  };

  switch (h.mode) {
    case 'idle':
      if (!lost) return to('alert', { facing: facing() });
      if (h.x !== h.homeX) return goBack();
      return stay();
    case 'alert':
      if (lost) return goBack();
      return held >= HUNT.alertMs ? to('stalk', { facing: facing() }) : stay({ facing: facing() });
    case 'stalk':
      if (lost) return goBack();
      return held >= HUNT.stalkMs ? engage() : stay({ facing: facing() });
    case 'trot': {
      if (lost) return goBack();
      const f = facing();
      const target = Math.min(hi, Math.max(lo, p!.x - f * HUNT.standOff));
      const x = approach(h.x, target, HUNT.trotSpeed * dt);
      const moved = { ...h, x, facing: f };
      if (inReachOf(moved, p!)) return { hunt: { ...moved, mode: 'bat', since: now, tilt: false }, almost: false };
      // arrived, but the pointer is still out of reach (above, or past the floor's end)
      if (x === target) return { hunt: { ...moved, mode: 'watch', since: now, tilt: tooHigh(moved, p!) }, almost: false };
      return stay({ x, facing: f });
    }
    case 'watch':
      if (lost) return goBack();
      if (inReach()) return to('bat', { facing: facing(), tilt: false });
      if (Math.abs(p!.x - h.x) > HUNT.standOff + HUNT.reach && !tooHigh(h, p!)) return to('trot', { facing: facing(), tilt: false });
      return stay({ facing: facing(), tilt: tooHigh(h, p!) });
    case 'bat': {
      if (held < HUNT.batMs) return stay();
      const bats = h.bats + 1;
      if (bats >= HUNT.maxBats) return { hunt: { ...h, mode: 'stare', since: now, bats, tilt: false }, almost: true };
      if (lost) return goBack();
      const next = engage();
      return { hunt: { ...next.hunt, bats }, almost: false };
    }
    case 'stare':
      return held >= HUNT.stareMs ? goBack(true) : stay();
    case 'back': {
      // a pointer that moves again near it calls it back to the hunt
      if (!lost && !h.resting && input.movedAt > h.since) return to('alert', { facing: facing() });
      const x = approach(h.x, h.homeX, HUNT.backSpeed * dt);
      return x === h.homeX ? to('idle', { x, bats: 0, resting: false }) : stay({ x });
    }
  }
}

/** A swipe starts from the crouched shoulder. */
function inReachOf(h: Hunt, p: Point): boolean {
  return dist({ x: h.x, y: HUNT.shoulder.ambush }, p) <= HUNT.reach;
}

/** The mascot is busy (the room keeps its line) unless idle at home. */
export const huntBusy = (h: Hunt) => h.mode !== 'idle';

/** The loop can sleep: home, idle, and the pointer still for 4 s (or gone). */
export function huntAsleep(h: Hunt, input: Pick<HuntInput, 'now' | 'pointer' | 'movedAt'>): boolean {
  return h.mode === 'idle' && h.x === h.homeX && (input.pointer === null || input.now - input.movedAt >= HUNT.sleepMs);
}

/** Exponential smoothing toward `target` with time constant `tauMs`. */
export function smooth(current: number, target: number, dt: number, tauMs: number): number {
  return target + (current - target) * Math.exp(-dt / tauMs);
}

/** Where the eyes look, each axis in -1..1: toward the pointer from the head (y up). */
export function gaze(h: Hunt, p: Point | null): Point {
  if (!p) return { x: 0, y: 0 };
  const head = headOf(h);
  const dx = p.x - head.x;
  const dy = p.y - head.y;
  const d = Math.hypot(dx, dy);
  if (d < 1e-6) return { x: 0, y: 0 };
  // full deflection from about a head's width away
  const k = Math.min(1, d / 60) / d;
  return { x: dx * k, y: dy * k };
}

/** "x,y" in room units under the debugging key, or null. */
export function parsePointer(v: string | null | undefined): Point | null {
  const m = /^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/.exec(v ?? '');
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}
