import { describe, expect, it } from 'vitest';
import { HUNT, gaze, huntAsleep, huntBusy, parsePointer, smooth, startHunt, stepHunt, type Hunt, type HuntMode, type Point } from './hunt';

const WIDTH = 800;
const HOME = 400;

/**
 * Steps the hunt in 16 ms frames for `ms`; the pointer (null: gone) is at `at` and moved at
 * `movedAt` (a function of the time lets it keep moving). Returns the modes in order, each
 * once, and the times of the "almost" events.
 */
function run(h: Hunt, t0: number, ms: number, at: Point | null, movedAt: (now: number) => number) {
  const modes: HuntMode[] = [h.mode];
  const almost: number[] = [];
  let hunt = h;
  for (let now = t0 + 16; now <= t0 + ms; now += 16) {
    const r = stepHunt(hunt, 16, { now, pointer: at, movedAt: movedAt(now), width: WIDTH });
    hunt = r.hunt;
    if (r.almost) almost.push(now);
    if (modes.at(-1) !== hunt.mode) modes.push(hunt.mode);
  }
  return { hunt, modes, almost };
}
const moving = (now: number) => now;

describe('pointer hunt', () => {
  it.each([
    ['far away: stays idle', { x: HOME + 500, y: 100 }, ['idle']],
    ['near, low: crouches, trots over, swipes three times, stares, goes home', { x: HOME + 250, y: 60 }, ['idle', 'alert', 'stalk', 'trot', 'bat', 'stare', 'back', 'idle']],
    ['within reach: swipes without trotting', { x: HOME + 40, y: 80 }, ['idle', 'alert', 'stalk', 'bat', 'stare', 'idle']],
    ['straight above, too high: watches with its head tilted', { x: HOME + 30, y: 330 }, ['idle', 'alert', 'stalk', 'watch']],
  ] as const)('%s', (_, at, modes) => {
    // the pointer moves all the time (fresh), for 8 s
    const r = run(startHunt(HOME, 0), 0, 8_000, at, moving);
    // up to its first return home (a pointer that keeps moving starts the next hunt)
    const home = r.modes.indexOf('idle', 1);
    expect(home < 0 ? r.modes : r.modes.slice(0, home + 1)).toEqual(modes);
    if ((modes as readonly string[]).includes('stare')) expect(r.almost.length).toBeGreaterThan(0);
    if (modes.at(-1) === 'watch') expect(r.hunt.tilt).toBe(true);
  });

  it('keeps the named timings: alert 320 ms, crouch 460 ms, each swipe 620 ms, stare 1,700 ms', () => {
    let h = startHunt(HOME, 0);
    const at = { x: HOME + 40, y: 80 };
    const changes: [number, HuntMode][] = [];
    for (let now = 1; now <= 4_400; now++) {
      h = stepHunt(h, 1, { now, pointer: at, movedAt: now, width: WIDTH }).hunt;
      if (h.since === now) changes.push([now, h.mode]);
    }
    expect(changes).toEqual([
      [1, 'alert'], [321, 'stalk'], [781, 'bat'], [1_401, 'bat'], [2_021, 'bat'], [2_641, 'stare'], [4_341, 'idle'], [4_342, 'alert'],
    ]);
  });

  it('trots at 0.31 units/ms, stops 62 short of the pointer and never past the floor margin', () => {
    let h: Hunt = { ...startHunt(HOME, 0), mode: 'trot', since: 0 };
    h = stepHunt(h, 100, { now: 100, pointer: { x: HOME + 300, y: 250 }, movedAt: 100, width: WIDTH }).hunt;
    expect(h.x).toBeCloseTo(HOME + 31);
    // a pointer at the right edge, up high: it stops at the margin and watches
    const r = run({ ...h, x: 650 }, 100, 2_000, { x: 790, y: 240 }, moving);
    expect(r.hunt.x).toBe(WIDTH - HUNT.margin);
    expect(r.modes).toEqual(['trot', 'watch']);
  });

  it('ignores a pointer still for 2,600 ms, goes home when it leaves, walks at 0.25 units/ms, and the loop may sleep 4 s after the last move', () => {
    const near = { x: HOME + 250, y: 60 };
    const idle = startHunt(HOME, 0);
    expect(stepHunt(idle, 16, { now: 2_616, pointer: near, movedAt: 16, width: WIDTH }).hunt.mode).toBe('idle');
    expect(stepHunt(idle, 16, { now: 2_616, pointer: near, movedAt: 17, width: WIDTH }).hunt.mode).toBe('alert');

    const chase = run(idle, 0, 1_200, near, moving);
    expect(chase.hunt.mode).toBe('trot');
    // the pointer leaves the room
    const gone = run(chase.hunt, 1_200, 16, null, () => 1_200);
    expect(gone.hunt.mode).toBe('back');
    const steps = Math.ceil((gone.hunt.x - HOME) / (0.25 * 16));
    const almostHome = run(gone.hunt, 1_216, (steps - 1) * 16, null, () => 1_200);
    expect(almostHome.hunt.mode).toBe('back');
    const t = 1_216 + (steps - 1) * 16;
    const home = run(almostHome.hunt, t, 16, null, () => 1_200);
    expect(home.hunt).toMatchObject({ mode: 'idle', x: HOME });
    expect([huntBusy(gone.hunt), huntBusy(home.hunt)]).toEqual([true, false]);
    expect(huntAsleep(home.hunt, { now: 5_199, pointer: near, movedAt: 1_200 })).toBe(false);
    expect(huntAsleep(home.hunt, { now: 5_200, pointer: near, movedAt: 1_200 })).toBe(true);
    expect(huntAsleep(home.hunt, { now: 1_300, pointer: null, movedAt: 1_200 })).toBe(true);
    expect(huntAsleep(gone.hunt, { now: 9_000, pointer: null, movedAt: 1_200 })).toBe(false);
  });

  it('gaze, smoothing and the debugging pointer', () => {
    const h = startHunt(HOME, 0);
    expect(gaze(h, { x: HOME + 300, y: 158 })).toEqual({ x: 1, y: 0 });
    expect(gaze(h, { x: HOME, y: 158 + 30 })).toEqual({ x: 0, y: 0.5 });
    expect(gaze(h, null)).toEqual({ x: 0, y: 0 });
    expect(smooth(0, 1, 100, 100)).toBeCloseTo(1 - Math.exp(-1));
    expect(smooth(0, 1, 0, 100)).toBe(0);
    expect([parsePointer('420, 80'), parsePointer('-3.5,2'), parsePointer('x,1'), parsePointer(null)]).toEqual([{ x: 420, y: 80 }, { x: -3.5, y: 2 }, null, null]);
  });
});
