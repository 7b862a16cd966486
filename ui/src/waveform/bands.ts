// Colour of a session waveform by frequency bands: low and mid pick the hue, the loudness of
// all three bands together the brightness.

export interface Bands {
  low: number[];
  mid: number[];
  high: number[];
}

const LOW = [0x46, 0x50, 0xd8];
const MID = [0x6f, 0x7c, 0xff];
const QUIET = [0xf2, 0xf2, 0xec];

/** Percentile with linear interpolation between neighbours (numpy's default). */
export function percentile(values: readonly number[], p: number): number {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const pos = (p / 100) * (s.length - 1);
  const lo = Math.floor(pos);
  const hi = Math.min(s.length - 1, lo + 1);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
}

/** Nearest-index resampling of `src` to `n` values. */
export function resample(src: readonly number[], n: number): number[] {
  const out = new Array<number>(n).fill(0);
  if (src.length === 0) return out;
  for (let i = 0; i < n; i++) out[i] = Number(src[Math.min(src.length - 1, Math.floor(((i + 0.5) * src.length) / n))]) || 0;
  return out;
}

const clamp01 = (x: number) => Math.min(1, Math.max(0, x));

/**
 * One colour per column, or null when every band is zero (plain fill). The brightness weight
 * uses the sum of all three bands: the only use of `high`.
 */
export function bandColors(b: Bands, n: number): string[] | null {
  const low = resample(b.low ?? [], n);
  const mid = resample(b.mid ?? [], n);
  const high = resample(b.high ?? [], n);
  const sum = low.map((v, i) => v + mid[i] + high[i]);
  if (sum.every((v) => v === 0)) return null;
  const p = (xs: number[]) => percentile(xs, 95) || 1;
  const pl = p(low);
  const pm = p(mid);
  const ps = p(sum);
  return sum.map((s, i) => {
    const wl = clamp01(low[i] / pl);
    const wm = clamp01(mid[i] / pm);
    const ws = clamp01(s / ps);
    const hue = wl + wm === 0 ? LOW : LOW.map((c, k) => (wl * c + wm * MID[k]) / (wl + wm));
    const k3 = ws ** 3;
    const rgb = QUIET.map((q, k) => Math.round(q + (hue[k] - q) * k3));
    return `rgb(${rgb[0]},${rgb[1]},${rgb[2]})`;
  });
}

/** Colours cached per project and column count. */
export class BandCache {
  private cache = new Map<string, Promise<string[] | null>>();
  constructor(private fetchBands: (project: string, n: number) => Promise<Bands | null>) {}

  get(project: string, n: number): Promise<string[] | null> {
    const key = JSON.stringify([project, n]);
    let hit = this.cache.get(key);
    if (!hit) {
      hit = this.fetchBands(project, n).then((b) => (b ? bandColors(b, n) : null));
      hit.catch(() => this.cache.delete(key));
      this.cache.set(key, hit);
    }
    return hit;
  }

  clear(project: string): void {
    for (const k of [...this.cache.keys()]) if ((JSON.parse(k) as [string])[0] === project) this.cache.delete(k);
  }
}
