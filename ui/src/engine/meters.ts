// The meter store of a native player: engine meter messages turned into objects that the
// meter widgets written for web-audio analysers can read.
import type { EngineMeters } from './types';

export const FLOOR_DB = -60;
export const FFT_SIZE = 2_048;
export const BAND_COUNT = 64;
const NYQUIST_HZ = 24_000;

/** Linear level in dB with a floor of -60 (0 and below give the floor). */
export function levelDb(v: number): number {
  return v <= 0 ? FLOOR_DB : Math.max(FLOOR_DB, 20 * Math.log10(v));
}

/**
 * A signal whose peak and RMS equal the given ones: element 0 is the peak, the others
 * alternate ±f so the mean square comes out right.
 */
export function fillSynthetic(out: Float32Array, peak: number, rms: number): void {
  const n = out.length;
  if (n === 0) return;
  const x0 = Math.min(Math.max(peak, 0), 1);
  const r = Math.min(Math.max(rms, 0), x0);
  out[0] = x0;
  if (n === 1) return;
  const sq = (n * r * r - x0 * x0) / (n - 1);
  const f = sq > 0 ? Math.sqrt(sq) : 0;
  for (let i = 1; i < n; i++) out[i] = i % 2 === 1 ? f : -f;
}

/** The band of each of n bins (up to `nyquist` Hz): -1 outside 20 Hz to 20 kHz. */
export function binBands(n: number, nyquist = NYQUIST_HZ): Int8Array {
  const map = new Int8Array(n);
  for (let i = 0; i < n; i++) {
    const f = (i * nyquist) / n;
    if (f < 20 || f >= 20_000) map[i] = -1;
    else map[i] = Math.min(BAND_COUNT - 1, Math.max(0, Math.floor((Math.log(f / 20) / Math.log(1000)) * BAND_COUNT)));
  }
  return map;
}

type Tuple = [number, number, number, number];
type Side = 'left' | 'right' | 'both';

/** What the store reads for one analyser. */
interface Source {
  tuple(): Tuple | undefined;
  bands(): number[] | undefined;
}

export class MeterAnalyser {
  readonly fftSize = FFT_SIZE;
  readonly frequencyBinCount = FFT_SIZE / 2;
  readonly smoothingTimeConstant = 0;
  private map: Int8Array | null = null;

  constructor(
    private src: Source,
    private side: Side,
  ) {}

  connect(): void {}
  disconnect(): void {}

  private levels(): { peak: number; rms: number } {
    const t = this.src.tuple() ?? [0, 0, 0, 0];
    if (this.side === 'left') return { peak: t[0], rms: t[2] };
    if (this.side === 'right') return { peak: t[1], rms: t[3] };
    return { peak: Math.max(t[0], t[1]), rms: Math.max(t[2], t[3]) };
  }

  readMeter(): { peakDb: number; rmsDb: number } {
    const { peak, rms } = this.levels();
    return { peakDb: levelDb(peak), rmsDb: levelDb(rms) };
  }

  getFloatTimeDomainData(out: Float32Array): void {
    const { peak, rms } = this.levels();
    fillSynthetic(out, peak, rms);
  }

  /** The 64 engine bands (0–255) spread over the bins; no bands, zeros. */
  getByteFrequencyData(out: Uint8Array): void {
    if (!this.map || this.map.length !== out.length) this.map = binBands(out.length);
    const bands = this.src.bands();
    for (let i = 0; i < out.length; i++) {
      const b = this.map[i];
      out[i] = b < 0 || !bands ? 0 : Math.max(0, Math.min(255, bands[b] ?? 0));
    }
  }
}

export class MeterStore {
  private lanes = new Map<number, Tuple>();
  private master: Tuple | undefined;
  private bands: number[] | undefined;
  private focusLane: number | null = null;
  private focusBands: number[] | undefined;
  seq = 0;
  fftSeq: number | undefined;
  private analysers = new Map<string, MeterAnalyser>();

  push(m: EngineMeters): void {
    this.lanes = new Map(m.lanes.map(([id, pl, pr, rl, rr]) => [id, [pl, pr, rl, rr] as Tuple]));
    this.master = m.master;
    if (m.bands) this.bands = m.bands;
    this.focusLane = m.focus?.lane_id ?? null;
    this.focusBands = m.focus?.bands;
    this.seq = m.seq;
    this.fftSeq = m.fft_seq;
  }

  clear(): void {
    this.lanes.clear();
    this.master = undefined;
    this.bands = undefined;
    this.focusLane = null;
    this.focusBands = undefined;
    this.seq = 0;
    this.fftSeq = undefined;
  }

  /** The master analyser of a channel ("left", "right", or both). */
  masterAnalyser(side: Side = 'both'): MeterAnalyser {
    return this.cached(`m:${side}`, { tuple: () => this.master, bands: () => this.bands }, side);
  }

  /** A lane's analyser; its bands exist only while it is the meter focus. */
  laneAnalyser(lane: number, side: Side = 'both'): MeterAnalyser {
    return this.cached(
      `l:${lane}:${side}`,
      { tuple: () => this.lanes.get(lane), bands: () => (this.focusLane === lane ? this.focusBands : undefined) },
      side,
    );
  }

  private cached(key: string, src: Source, side: Side): MeterAnalyser {
    let a = this.analysers.get(key);
    if (!a) this.analysers.set(key, (a = new MeterAnalyser(src, side)));
    return a;
  }
}
