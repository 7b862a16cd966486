import { describe, expect, it } from 'vitest';
import {
  blade, bladeGrid, isRefusal, liveCut, moveBoundary, noZoom, pressZoomDir, reassign, removeCut, setIn, setOut, setZoomAmount, stepZoom,
  type EditResult,
} from './edits';
import type { PlacedClip } from './scope';
import type { Cut } from './types';

// 120 BPM from 0.25 s with a gap after 100.25 s (the next beat is 104.25 s); bars every 2 s.
const beats: number[] = [];
for (let t = 0.25; t < 180; t += 0.5) if (t <= 100.25 || t >= 104.25) beats.push(t);
const bars = beats.filter((_, i) => i % 4 === 0);
const scope = { start: 0, end: 180 };
const cuts: Cut[] = [
  { t_start_sec: 0, device_id: 'cam_A7S' },
  { t_start_sec: 25, device_id: 'cam_FX3' },
  { t_start_sec: 35, device_id: 'cam_A7S' },
  { t_start_sec: 90, device_id: 'cam_FX3' },
];
const clips: PlacedClip[] = [
  { device_id: 'cam_A7S', start_sec: 0, end_sec: 180, status: 'auto_accepted' },
  { device_id: 'cam_FX3', start_sec: 0, end_sec: 180, status: 'manual_override' },
  { device_id: 'cam_GoPro', start_sec: 0, end_sec: 30, status: 'clock_positioned' },
  { device_id: 'cam_GoPro', start_sec: 60, end_sec: 180, status: 'clock_positioned' },
  { device_id: 'cam_X', start_sec: 0, end_sec: 180, status: 'parked' },
];
const ok = (r: EditResult): Cut[] => {
  if (isRefusal(r)) throw new Error('refused: ' + r.refused);
  return r;
};

describe('boundary drag', () => {
  it.each([
    ['onto the next cut stops 0.05 s before it', 36, false, bars, 34.95],
    ['the nearest bar start wins', 31.65, false, bars, 32.25],
    ['1.4 s from a bar snaps to it', 31.65, false, [30.25], 30.25],
    ['1.6 s from a bar stays', 31.85, false, [30.25], 31.85],
    ['Shift moves freely', 31.65, true, bars, 31.65],
    ['clamped 0.05 s after the previous cut', -4, false, bars, 0.05],
  ])('%s', (_, t, free, grid, want) => {
    const out = ok(moveBoundary(cuts, 1, t, { bars: grid, scope, free }));
    // bar times and clamps, a few roundings of values below 64 s: within 4 ulps of 64 (5.7e-14)
    expect(out[1].t_start_sec).toBeCloseTo(want, 12);
    expect(out[1].user_touched).toBe(true);
    expect(cuts[1].user_touched).toBeUndefined();
  });
  it('the first cut is fixed', () => expect(isRefusal(moveBoundary(cuts, 0, 3, { bars, scope }))).toBe(true));
});

describe('blade', () => {
  const grid = bladeGrid(beats, bars);
  it('thins the grid: beats and bars on the same time count once, points 0.01 s apart once', () => {
    expect(grid.length).toBe(beats.length);
    expect(bladeGrid([1, 1.01, 1.03], [])).toEqual([1, 1.03]);
  });
  it.each([
    ['1.4 s from a beat cuts on the beat', 101.65, 100.25],
    ['1.6 s from a beat cuts at the click', 101.85, 101.85],
  ])('%s', (_, t, want) => {
    const out = ok(blade(cuts, t, grid, scope));
    expect(out).toHaveLength(5);
    expect(out[4]).toMatchObject({ t_start_sec: want, device_id: 'cam_FX3', user_touched: true });
  });
  it('no split on a cut 0.008 s away', () => expect(isRefusal(blade(cuts, 25.008, [], scope))).toBe(true));
});

describe('camera changes', () => {
  it('re-assign needs footage for the whole shot', () => {
    expect(reassign(cuts, 1, 'cam_GoPro', clips, 180)).toEqual({ refused: 'No footage for this whole cut' });
    expect(reassign(cuts, 1, 'cam_X', clips, 180)).toEqual({ refused: 'No footage for this whole cut' });
    expect(ok(reassign(cuts, 3, 'cam_GoPro', clips, 180))[3]).toMatchObject({ device_id: 'cam_GoPro', user_touched: true });
  });
  it('live cut snaps to the bar, then to the sample grid', () => {
    const out = ok(liveCut(cuts, 10.9, 'cam_FX3', { bars, clips, scope }));
    expect(out[1]).toMatchObject({ t_start_sec: 10.25, device_id: 'cam_FX3' });
    const off = ok(liveCut(cuts, 50.12345, 'cam_FX3', { bars: [], clips, scope }));
    expect(Number.isInteger(off[3].t_start_sec * 48000)).toBe(true);
  });
  it('live cut near an existing cut re-assigns it; without footage it is refused', () => {
    const out = ok(liveCut(cuts, 25.03, 'cam_A7S', { bars: [], clips, scope }));
    expect(out).toHaveLength(4);
    expect(out[1]).toMatchObject({ t_start_sec: 25, device_id: 'cam_A7S', user_touched: true });
    expect(isRefusal(liveCut(cuts, 29.8, 'cam_GoPro', { bars: [], clips, scope }))).toBe(true);
  });
  it('remove: the first is refused; the previous shot extends and is marked', () => {
    expect(removeCut(cuts, 0)).toEqual({ refused: "The first cut anchors the sequence, so it can't be removed" });
    const out = ok(removeCut(cuts, 2));
    expect(out.map((c) => c.t_start_sec)).toEqual([0, 25, 90]);
    expect(out[1].user_touched).toBe(true);
  });
});

describe('zoom', () => {
  it('direction buttons', () => {
    const z = pressZoomDir(null, 'in');
    expect(z).toEqual({ dir: 'in', amount: 20, source: 'manual' });
    expect(pressZoomDir(z, 'in').dir).toBe('none');
    expect(pressZoomDir({ dir: 'in', amount: 25, source: 'auto' }, 'out')).toEqual({ dir: 'out', amount: 25, source: 'manual' });
    expect(noZoom(z).dir).toBe('none');
  });
  it('amount', () => {
    expect(setZoomAmount({ dir: 'in', amount: 20, source: 'auto' }, 35)).toEqual({ dir: 'in', amount: 30, source: 'manual' });
    expect(setZoomAmount(null, 20)).toEqual({ refused: 'Choose Zoom in or Zoom out first' });
    expect(setZoomAmount({ dir: 'none', amount: 20, source: 'manual' }, 20)).toEqual({ refused: 'Choose Zoom in or Zoom out first' });
    expect(stepZoom({ dir: 'out', amount: 12, source: 'manual' }, -1)).toMatchObject({ amount: 10 });
  });
});

describe('In and Out', () => {
  const s = { start: 0, end: 180 };
  it.each([
    ['In past Out moves Out to the scope end', () => setIn({ inSec: 10, outSec: 50 }, 60, s), { inSec: 60, outSec: 180 }],
    ['Out before In moves In to the scope start', () => setOut({ inSec: 10, outSec: 50 }, 5, s), { inSec: 0, outSec: 5 }],
    ['In within 1 s before Out stops 1 s before it', () => setIn({ inSec: 10, outSec: 50 }, 49.5, s), { inSec: 49, outSec: 50 }],
    ['Out within 1 s after In', () => setOut({ inSec: 10, outSec: 50 }, 10.2, s), { inSec: 10, outSec: 11 }],
    ['Out at In stops 1 s after it, In kept', () => setOut({ inSec: 10, outSec: null }, 10, s), { inSec: 10, outSec: 11 }],
    ['In at Out stops 1 s before it, Out kept', () => setIn({ inSec: null, outSec: 50 }, 50, s), { inSec: 49, outSec: 50 }],
    ['Out at In at the scope end: In gives way', () => setOut({ inSec: 180, outSec: null }, 180, s), { inSec: 179, outSec: 180 }],
    ['In at Out at the scope start: Out gives way', () => setIn({ inSec: null, outSec: 0 }, 0, s), { inSec: 0, outSec: 1 }],
    ['kept inside the scope', () => setOut(null, 400, s), { inSec: null, outSec: 180 }],
    ['In at the scope end with Out there', () => setIn({ inSec: null, outSec: 180 }, 200, s), { inSec: 179, outSec: 180 }],
  ])('%s', (_, f, want) => expect(f()).toEqual(want));
});
