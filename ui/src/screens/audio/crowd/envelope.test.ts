import { describe, expect, it } from 'vitest';
import { boostEnvelope, gainAt, peakFactor } from './envelope';

const base = { pre_sec: 12, post_sec: 10, buildup_gamma: 2, sustain_sec: 2.5, peak_gain_db: 0, decay_shape: 'linear' };

const close = (got: [number, number][], want: number[][]) => {
  expect(got).toHaveLength(want.length);
  got.forEach(([t, g], i) => {
    // times below 32 s and gains below 2, each a few (4) roundings: within 2.8e-14
    expect(t).toBeCloseTo(want[i][0], 13);
    expect(g).toBeCloseTo(want[i][1], 13); // as above
  });
};

describe('boost envelope', () => {
  it.each([
    ['linear', base, [[0, 0], [4.8, 0.16], [8.4, 0.49], [10.8, 0.81], [12, 1], [14.5, 1], [22, 0]]],
    ['natural', { ...base, decay_shape: 'natural' }, [[0, 0], [4.8, 0.16], [8.4, 0.49], [10.8, 0.81], [12, 1], [14.5, 1], [17.125, 0.4225], [19.375, 0.1225], [20.875, 0.0225], [22, 0]]],
    ['no ramp, tail within the sustain, −6 dB', { ...base, pre_sec: 0, post_sec: 2, peak_gain_db: -6 }, [[0, 0.501187], [2, 0]]],
    ['γ 0.5 clamps to 1', { ...base, buildup_gamma: 0.5 }, [[0, 0], [4.8, 0.4], [8.4, 0.7], [10.8, 0.9], [12, 1], [14.5, 1], [22, 0]]],
    ['γ 9 clamps to 4', { ...base, buildup_gamma: 9 }, [[0, 0], [4.8, 0.0256], [8.4, 0.2401], [10.8, 0.6561], [12, 1], [14.5, 1], [22, 0]]],
    ['sustain 9 clamps to 6', { ...base, sustain_sec: 9 }, [[0, 0], [4.8, 0.16], [8.4, 0.49], [10.8, 0.81], [12, 1], [18, 1], [22, 0]]],
    ['tail equal to the sustain: no hold point', { ...base, post_sec: 2.5 }, [[0, 0], [4.8, 0.16], [8.4, 0.49], [10.8, 0.81], [12, 1], [14.5, 0]]],
    ['negative ramp and tail count as 0: the lone peak', { ...base, pre_sec: -3, post_sec: -1 }, [[0, 1]]],
    ['zero sustain under a tail: the hold point falls on the peak and is dropped', { ...base, sustain_sec: 0 }, [[0, 0], [4.8, 0.16], [8.4, 0.49], [10.8, 0.81], [12, 1], [22, 0]]],
  ])('%s', (_name, b, want) => close(boostEnvelope(b), want));

  it('peak +6 dB is 1.995262 and scales every point', () => {
    expect(peakFactor(6)).toBe(1.995262);
    const pts = boostEnvelope({ ...base, peak_gain_db: 6 });
    expect(pts[4][1]).toBe(1.995262);
    // one product of two factors below 2 on each side: within 2 ulps of 0.32 (1.1e-16)
    expect(pts[1][1]).toBeCloseTo(0.16 * 1.995262, 15);
  });

  it('gain is linear between points and 0 outside', () => {
    const pts = boostEnvelope(base);
    expect(gainAt(pts, -0.1)).toBe(0);
    // linear between points: five roundings of values below 1 (1.1e-15)
    expect(gainAt(pts, 2.4)).toBeCloseTo(0.08, 14);
    expect(gainAt(pts, 13)).toBe(1);
    expect(gainAt(pts, 18.25)).toBeCloseTo(0.5, 14); // as above
    expect(gainAt(pts, 22.01)).toBe(0);
  });
});
