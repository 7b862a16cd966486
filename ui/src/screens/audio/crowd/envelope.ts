// A boost's gain over time: a curved swell to the drop, a hold, then a linear or natural fall.
// The strip draws these points and the web-view player follows them; the backend renders the
// same points, so the numbers must agree with it.
import { round6 } from './types';

export interface EnvelopeParams {
  pre_sec: number;
  post_sec: number;
  buildup_gamma: number;
  sustain_sec: number;
  peak_gain_db: number;
  decay_shape: 'linear' | 'natural' | string;
}

/** [seconds from the boost's start (drop − ramp-up), linear gain] */
export type EnvelopePoint = [number, number];

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

/** Peak gain of a boost as a linear factor, rounded to six decimals (+6 dB → 1.995262). */
export const peakFactor = (peakDb: number): number => round6(10 ** (peakDb / 20));

/**
 * The gain points of a boost, times from its start.
 *
 * The swell passes 0.4, 0.7 and 0.9 of the ramp-up at that fraction to the power of gamma
 * (1..4); the peak holds for the sustain (0..6 s) when the tail is longer; a "natural" decay
 * adds three points on (1 − x)² before the end. A point at the time of the one before is
 * dropped.
 */
export function boostEnvelope(b: EnvelopeParams): EnvelopePoint[] {
  const u = Math.max(0, b.pre_sec);
  const d = Math.max(0, b.post_sec);
  const g = clamp(b.buildup_gamma, 1, 4);
  const s = clamp(b.sustain_sec, 0, 6);
  const p = peakFactor(b.peak_gain_db);
  const pts: EnvelopePoint[] = [];
  if (u > 0) {
    pts.push([0, 0]);
    for (const f of [0.4, 0.7, 0.9]) pts.push([f * u, f ** g * p]);
    pts.push([u, p]);
  } else {
    pts.push([0, p]);
  }
  if (d > s) pts.push([u + s, p]);
  const last = pts[pts.length - 1][0];
  const end = u + d;
  if (end > last) {
    if (b.decay_shape === 'natural') {
      const span = end - last;
      for (const x of [0.35, 0.65, 0.85]) pts.push([last + x * span, (1 - x) ** 2 * p]);
    }
    pts.push([end, 0]);
  }
  return pts.filter((pt, i) => i === 0 || pt[0] !== pts[i - 1][0]);
}

/** The gain at `t` seconds from the boost's start, linear between points, 0 outside. */
export function gainAt(points: readonly EnvelopePoint[], t: number): number {
  if (points.length === 0 || t < points[0][0] || t > points[points.length - 1][0]) return 0;
  for (let i = 1; i < points.length; i++) {
    const [t1, g1] = points[i];
    if (t <= t1) {
      const [t0, g0] = points[i - 1];
      return t1 === t0 ? g1 : g0 + ((g1 - g0) * (t - t0)) / (t1 - t0);
    }
  }
  return points[points.length - 1][1];
}
