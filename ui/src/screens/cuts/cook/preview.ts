// The preview strip of the cook dialog: a typical stretch of a set (16 bars of each moment) cut
// with the dialog's settings, so a rhythm or share change shows at once.
import { MOMENTS, allowedLengths, nearestAllowed, type Moment, type Rhythm } from './rhythm';

export const PREVIEW_TITLE = 'Preview of the cuts';
export const PREVIEW_HINT = 'A typical stretch of a set';
export const BARS_PER_MOMENT = 16;
export const REDRAW_AFTER_MS = 150;

/** A small deterministic generator (mulberry32): numbers in [0, 1). */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Energy of bar `e` (index in the strip) at position `r` (0..1) of its moment. */
export function barEnergy(m: Moment, e: number, r: number): number {
  const j = 0.02 * Math.sin(1.7 * e);
  switch (m) {
    case 'mix':
      return 0.34 + 0.18 * r + j;
    case 'groove':
      return 0.63 + 0.03 * Math.sin(Math.PI * r) + j;
    case 'breakdown':
      return 0.24 - 0.04 * Math.sin(Math.PI * r) + j / 2;
    case 'buildup':
      return 0.3 + 0.66 * r ** 1.15;
    case 'drop':
      return 0.97 + 1.2 * j;
  }
}

export interface PreviewShot {
  moment: Moment;
  startBar: number;
  bars: number;
  camera: number;
  zoom: { dir: 'in' | 'out'; amount: number } | null;
}

export interface PreviewInput {
  rhythm: Rhythm;
  followIntensity: boolean;
  shares: readonly number[];
  dropShares: readonly number[] | null;
  zoomEnabled: boolean;
  zoomMax: number;
  /** cameras that never zoom (by index) */
  zoomOff: ReadonlySet<number>;
}

/** Deals shots to cameras: the one furthest behind its share, never the previous one when another has a share. */
function pickCamera(shares: readonly number[], own: number[], soFar: number, prev: number): number {
  const total = shares.reduce((a, b) => a + (b > 0 ? b : 0), 0);
  const eligible = shares.map((s, i) => (s > 0 ? i : -1)).filter((i) => i >= 0);
  if (eligible.length === 0) return -1;
  let best = -1;
  let bestScore = -Infinity;
  for (const i of eligible) {
    if (eligible.length > 1 && i === prev) continue;
    const score = (shares[i] / total) * soFar - own[i];
    if (score > bestScore + 1e-12) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

/** The 80-bar plan of the preview. Zoom amounts use the energy clamped to 0..1. */
export function previewPlan(p: PreviewInput): PreviewShot[] {
  const shots: PreviewShot[] = [];
  const own = p.shares.map(() => 0);
  let soFar = 0;
  let prevCam = -1;
  let prevZoom: 'in' | 'out' | null = null;
  MOMENTS.forEach((m, mi) => {
    const v = p.rhythm[m];
    const allowed = allowedLengths(v);
    const shortest = allowed[0];
    const longest = allowed[allowed.length - 1];
    const rand = mulberry32(100 + mi);
    const energy = (k: number) => barEnergy(m, mi * BARS_PER_MOMENT + k, k / (BARS_PER_MOMENT - 1));
    const shares = m === 'drop' && p.dropShares ? p.dropShares : p.shares;
    for (let k = 0; k < BARS_PER_MOMENT; ) {
      let len: number;
      if (p.followIntensity) {
        const ahead = [];
        for (let q = k; q < Math.min(BARS_PER_MOMENT, k + shortest); q++) ahead.push(energy(q));
        const mean = ahead.reduce((a, b) => a + b, 0) / ahead.length;
        len = nearestAllowed(allowed, longest - (longest - shortest) * mean);
      } else len = allowed[Math.min(allowed.length - 1, Math.floor(rand() * allowed.length))];
      len = Math.min(len, BARS_PER_MOMENT - k);
      const cam = pickCamera(shares, own, soFar, prevCam);
      let zoom: PreviewShot['zoom'] = null;
      if (p.zoomEnabled && cam >= 0 && !p.zoomOff.has(cam)) {
        const dir: 'in' | 'out' = m === 'breakdown' || m === 'buildup' ? 'in' : m === 'drop' || prevZoom === 'in' ? 'out' : 'in';
        let e = 0;
        for (let q = k; q < k + len; q++) e += energy(q);
        const norm = Math.min(1, Math.max(0, e / len));
        zoom = { dir, amount: 10 + (p.zoomMax - 10) * norm * (v / 100) };
      }
      prevZoom = zoom?.dir ?? null;
      shots.push({ moment: m, startBar: mi * BARS_PER_MOMENT + k, bars: len, camera: cam, zoom });
      if (cam >= 0) own[cam] += len;
      soFar += len;
      prevCam = cam;
      k += len;
    }
  });
  return shots;
}
