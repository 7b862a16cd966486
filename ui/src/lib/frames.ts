// Exact frame arithmetic: cut times to frames and 48 kHz samples. The Cuts screen, the program
// zoom and the reframe wires all go through these, so that the page and the native wall agree
// on which frame a time falls in, including the half-frame ties that floating point blurs.
import { roundHalfAwayFromZero, roundHalfEven } from './round';

export const SAMPLE_RATE = 48_000;

/** A decimal text ("2.18", "1e-7", "-3") as an exact fraction n / d (d > 0). */
function exactFraction(x: number): [bigint, bigint] {
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(String(x));
  if (!m) throw new RangeError(`not a finite number: ${x}`);
  const [, sign, whole, frac = '', exp = '0'] = m;
  let n = BigInt(whole + frac);
  let d = 10n ** BigInt(frac.length);
  const e = Number(exp);
  if (e > 0) n *= 10n ** BigInt(e);
  else if (e < 0) d *= 10n ** BigInt(-e);
  return [sign ? -n : n, d];
}

/** A frame rate as an exact fraction: a multiple of 1/1001 when it is one (29.97…, 23.976…). */
function rateFraction(r: number): [bigint, bigint] {
  const k = r * 1001;
  const whole = Math.round(k);
  if (Math.abs(k - whole) <= 1e-6 * Math.abs(k) && r !== Math.round(r)) return [BigInt(whole), 1001n];
  return exactFraction(r);
}

/** floor(n / d) for d > 0 */
function floorDiv(n: bigint, d: bigint): bigint {
  const q = n / d;
  return n % d !== 0n && n < 0n ? q - 1n : q;
}

function roundFractionHalfEven(n: bigint, d: bigint): number {
  const q = floorDiv(n, d);
  const twice = 2n * (n - q * d);
  if (twice < d) return Number(q);
  if (twice > d) return Number(q + 1n);
  return Number(q % 2n === 0n ? q : q + 1n);
}

/**
 * The frame count of t seconds at r frames per second: t·r rounded half to even. A product
 * that lies within rounding noise of a .5 tie is recomputed exactly from the decimal forms of
 * t and r (2.18 s at 25 fps is 54.500000000000007 in floating point: frame 54, not 55).
 */
export function framesOf(t: number, r: number): number {
  const p = t * r;
  if (!Number.isFinite(p)) return p;
  const tie = Math.floor(p) + 0.5;
  if (Math.abs(p - tie) <= 4 * Number.EPSILON * Math.max(1, Math.abs(p))) {
    const [tn, td] = exactFraction(t);
    const [rn, rd] = rateFraction(r);
    return roundFractionHalfEven(tn * rn, td * rd);
  }
  return roundHalfEven(p);
}

/** The first sample of frame n at r frames per second: n·48,000 / r, halves away from zero. */
export function samplesOfFrame(n: number, r: number): number {
  const [rn, rd] = rateFraction(r);
  if (rd === 1001n && Number.isSafeInteger(n)) {
    // exact: n · 48,000 · 1001 / k
    const num = BigInt(n) * BigInt(SAMPLE_RATE) * 1001n;
    const neg = num < 0n;
    const a = neg ? -num : num;
    const q = a / rn;
    const up = 2n * (a - q * rn) >= rn ? q + 1n : q;
    return Number(neg ? -up : up);
  }
  return roundHalfAwayFromZero((n * SAMPLE_RATE) / r);
}

/** The frame that holds the time t (the sample position's frame, never the next one). */
export function frameHolding(t: number, r: number): number {
  return Math.floor(((roundHalfAwayFromZero(t * SAMPLE_RATE) + 0.5) * r) / SAMPLE_RATE);
}

/** A time snapped to its frame's first sample. */
export function frameSample(t: number, r: number): number {
  return samplesOfFrame(framesOf(t, r), r);
}

export interface TimedCut {
  t_start_sec: number;
}

/**
 * The sample span [start, end) of cut i of a sequence that ends at `endSec`: from its start
 * (never before the first cut's) to the next cut's start or the end, both on frame boundaries.
 */
export function cutSampleSpan(cuts: readonly TimedCut[], i: number, endSec: number, r: number): { start: number; end: number } {
  const first = cuts[0].t_start_sec;
  const from = i === 0 ? first : Math.max(first, cuts[i].t_start_sec);
  const next = i + 1 < cuts.length ? cuts[i + 1].t_start_sec : endSec;
  return { start: frameSample(from, r), end: frameSample(Math.min(endSec, next), r) };
}
