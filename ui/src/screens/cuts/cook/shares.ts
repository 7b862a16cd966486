// Camera shares of the cook: whole percents that always add up to 100.
import { coverage, type PlacedClip, type Span } from '../model/scope';

export const SHARES_HINT = 'Shares always add up to 100%. Move one and the others follow.';
export const DEFAULT_WEIGHT = 60;
export const COVERAGE_MIN = 0.8;
export const coverageText = (name: string, percent: number) => `${name} has footage for ${percent}% of this range`;

/**
 * Splits `total` whole points in proportion to `weights`: floors first, the missing points to
 * the largest remainders, the later entry first on a tie. All-zero weights split evenly.
 */
export function apportion(weights: readonly number[], total: number): number[] {
  const n = weights.length;
  if (n === 0) return [];
  const w = weights.map((x) => (Number.isFinite(x) && x > 0 ? x : 0));
  const sum = w.reduce((a, b) => a + b, 0);
  const use = sum > 0 ? w : w.map(() => 1);
  const s = sum > 0 ? sum : n;
  const exact = use.map((x) => (total * x) / s);
  const out = exact.map((x) => Math.floor(x + 1e-9));
  let missing = total - out.reduce((a, b) => a + b, 0);
  const order = exact
    .map((x, i) => ({ i, r: x - out[i] }))
    .sort((a, b) => (Math.abs(b.r - a.r) > 1e-9 ? b.r - a.r : b.i - a.i));
  for (let k = 0; missing > 0 && k < order.length; k++, missing--) out[order[k].i]++;
  return out;
}

/** Shares to start from: the stored ones, the mean of the positive stored ones for the rest, 60 each when none is stored. */
export function startShares(cameras: readonly string[], stored: Record<string, unknown> | null | undefined): number[] {
  const known = cameras.map((c) => stored?.[c]).map((v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null));
  const positive = known.filter((v): v is number => v !== null && v > 0);
  if (known.every((v) => v === null)) return apportion(cameras.map(() => DEFAULT_WEIGHT), 100);
  const mean = positive.length ? positive.reduce((a, b) => a + b, 0) / positive.length : DEFAULT_WEIGHT;
  return apportion(known.map((v) => v ?? mean), 100);
}

/** Sets camera `i` to `p`; the others share the rest in their proportions (all at 0: evenly). */
export function moveShare(shares: readonly number[], i: number, p: number): number[] {
  const v = Math.min(100, Math.max(0, Math.round(Number.isFinite(p) ? p : shares[i])));
  const others = shares.map((s, j) => (j === i ? -1 : s)).filter((s) => s >= 0);
  const dealt = apportion(others, 100 - v);
  const out: number[] = [];
  for (let j = 0, k = 0; j < shares.length; j++) out.push(j === i ? v : dealt[k++]);
  return out;
}

/** The weakest camera whose placed footage covers under 80 % of the range, with its whole percent. */
export function weakestCoverage(cameras: readonly { id: string; name: string }[], clips: readonly PlacedClip[], range: Span): { name: string; percent: number } | null {
  let worst: { name: string; c: number } | null = null;
  for (const cam of cameras) {
    const c = coverage(clips, cam.id, range);
    if (c < COVERAGE_MIN && (!worst || c < worst.c)) worst = { name: cam.name, c };
  }
  return worst ? { name: worst.name, percent: Math.floor(worst.c * 100 + 1e-9) } : null;
}
