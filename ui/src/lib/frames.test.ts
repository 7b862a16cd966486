import { describe, expect, it } from 'vitest';
import { cutSampleSpan, frameHolding, framesOf, samplesOfFrame } from './frames';

describe('frames of a time', () => {
  it.each([
    // ties to the even frame even where floating point lands beside the tie
    [2.18, 25, 54],
    [2.3, 25, 58],
    [4.9, 25, 122],
    [0.1, 25, 2],
    [0.06, 25, 2],
    [1.1, 25, 28],
    [0.02, 25, 0],
    [-0.02, 25, 0],
    [0.05, 30, 2],
    [0.15, 30, 4],
    [10, 30000 / 1001, 300],
  ])('%s s at %s fps → %s', (t, r, f) => {
    expect(framesOf(t, r) + 0).toBe(f + 0);
  });

  it('gives the naive rounding away from the ties', () => {
    expect(Math.round(2.18 * 25)).toBe(55);
    expect(framesOf(2.18, 25)).toBe(54);
  });
});

describe('samples of a frame', () => {
  it.each([
    [54, 25, 103_680],
    [1, 30000 / 1001, 1_602],
    [2, 30000 / 1001, 3_203],
    [3, 24000 / 1001, 6_006],
    [-1, 30000 / 1001, -1_602],
    [7, 23.976, 14_014],
  ])('frame %s at %s fps → sample %s', (n, r, s) => {
    expect(samplesOfFrame(n, r)).toBe(s);
  });

  it('holds a time in its own frame, never the next', () => {
    expect(frameHolding(2.18, 25)).toBe(54);
    expect(frameHolding(2.2, 25)).toBe(55);
    expect(frameHolding(2.2 - 1 / 48_000, 25)).toBe(54);
    expect(frameHolding(0, 30000 / 1001)).toBe(0);
  });
});

describe('sample spans of cuts', () => {
  const cuts = [{ t_start_sec: 3 }, { t_start_sec: 2 }, { t_start_sec: 5.01 }];
  it('starts no cut before the first and ends each at the next start or the end', () => {
    expect(cutSampleSpan(cuts, 0, 10, 25)).toEqual({ start: 144_000, end: 96_000 });
    expect(cutSampleSpan(cuts, 1, 10, 25)).toEqual({ start: 144_000, end: 240_000 });
    expect(cutSampleSpan(cuts, 2, 10, 25)).toEqual({ start: 240_000, end: 480_000 });
    expect(cutSampleSpan(cuts, 2, 4, 25)).toEqual({ start: 240_000, end: 192_000 });
  });
});
