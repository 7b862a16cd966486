// EQ band values: limits, labels, new bands, type changes and the editor's key steps.
import type { EqBand } from '../../../../mixplay/wire';

export const MAX_BANDS = 8;
export const FREQ = { min: 10, max: 24_000 };
export const Q = { min: 0.1, max: 20 };
export const GAIN = { min: -24, max: 24 };

export type BandType = EqBand['type'];
export const BAND_TYPES: { type: BandType; label: string }[] = [
  { type: 'highpass', label: 'HPF' },
  { type: 'lowpass', label: 'LPF' },
  { type: 'peaking', label: 'Peak' },
  { type: 'lowshelf', label: 'Low shelf' },
  { type: 'highshelf', label: 'High shelf' },
];
export const bandLabel = (t: BandType) => BAND_TYPES.find((b) => b.type === t)?.label ?? t;

export const hasQ = (t: BandType) => t === 'highpass' || t === 'lowpass' || t === 'peaking';
export const hasGain = (t: BandType) => t === 'peaking' || t === 'lowshelf' || t === 'highshelf';

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A band with its values inside the limits and only the fields its type has. */
export function clampBand(b: EqBand): EqBand {
  const out: EqBand = { type: b.type, freq: clamp(b.freq, FREQ.min, FREQ.max) };
  if (hasQ(b.type)) out.q = clamp(b.q ?? 0.7, Q.min, Q.max);
  if (hasGain(b.type)) out.gain_db = clamp(b.gain_db ?? 0, GAIN.min, GAIN.max);
  return out;
}

export const NEW_BAND: EqBand = { type: 'peaking', freq: 1000, q: 1, gain_db: 0 };

/** Adds a band (a peak at the given point, or the default); a ninth band is refused (null). */
export function addBand(bands: EqBand[], at?: { freq: number; gain_db: number }): EqBand[] | null {
  if (bands.length >= MAX_BANDS) return null;
  return [...bands, clampBand(at ? { type: 'peaking', freq: at.freq, q: 1, gain_db: at.gain_db } : NEW_BAND)];
}

/** A type change keeps the frequency and takes q (0.7 when absent) and gain (0 when absent) where the new type has them. */
export function changeType(b: EqBand, type: BandType): EqBand {
  return clampBand({ type, freq: b.freq, q: b.q ?? 0.7, gain_db: b.gain_db ?? 0 });
}

/** The editor's keys on a pin: ←/→ one 24th of an octave, ↑/↓ 0.5 dB (Shift: q ±0.1). */
export function nudgeBand(b: EqBand, key: string, shift: boolean): EqBand {
  if (key === 'ArrowRight' || key === 'ArrowLeft') return clampBand({ ...b, freq: b.freq * 2 ** ((key === 'ArrowRight' ? 1 : -1) / 24) });
  const up = key === 'ArrowUp' ? 1 : key === 'ArrowDown' ? -1 : 0;
  if (!up) return b;
  if (shift) return hasQ(b.type) ? clampBand({ ...b, q: (b.q ?? 0.7) + up * 0.1 }) : b;
  return hasGain(b.type) ? clampBand({ ...b, gain_db: (b.gain_db ?? 0) + up * 0.5 }) : b;
}

/** The wheel on a pin: q ±0.1. */
export const wheelBand = (b: EqBand, deltaY: number): EqBand => (hasQ(b.type) ? clampBand({ ...b, q: (b.q ?? 0.7) + (deltaY < 0 ? 0.1 : -0.1) }) : b);
