// EQ curves: cookbook biquads at 48 kHz, their response in dB, and the editor's log axis.
import type { EqBand } from '../../../../mixplay/wire';

const FS = 48_000;

type Coeffs = { b: [number, number, number]; a: [number, number, number] };

export function biquad(band: EqBand): Coeffs {
  const w0 = (2 * Math.PI * band.freq) / FS;
  const A = 10 ** ((band.gain_db ?? 0) / 40);
  const cw = Math.cos(w0);
  const sw = Math.sin(w0);
  const q = band.q ?? 0.7;
  if (band.type === 'lowshelf' || band.type === 'highshelf') {
    const S = 1;
    const alpha = (sw / 2) * Math.sqrt((A + 1 / A) * (1 / S - 1) + 2);
    const k = 2 * Math.sqrt(A) * alpha;
    if (band.type === 'lowshelf') {
      return {
        b: [A * (A + 1 - (A - 1) * cw + k), 2 * A * (A - 1 - (A + 1) * cw), A * (A + 1 - (A - 1) * cw - k)],
        a: [A + 1 + (A - 1) * cw + k, -2 * (A - 1 + (A + 1) * cw), A + 1 + (A - 1) * cw - k],
      };
    }
    return {
      b: [A * (A + 1 + (A - 1) * cw + k), -2 * A * (A - 1 + (A + 1) * cw), A * (A + 1 + (A - 1) * cw - k)],
      a: [A + 1 - (A - 1) * cw + k, 2 * (A - 1 - (A + 1) * cw), A + 1 - (A - 1) * cw - k],
    };
  }
  const alpha = sw / (2 * q);
  if (band.type === 'peaking') return { b: [1 + alpha * A, -2 * cw, 1 - alpha * A], a: [1 + alpha / A, -2 * cw, 1 - alpha / A] };
  if (band.type === 'highpass') return { b: [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2], a: [1 + alpha, -2 * cw, 1 - alpha] };
  return { b: [(1 - cw) / 2, 1 - cw, (1 - cw) / 2], a: [1 + alpha, -2 * cw, 1 - alpha] };
}

/** |B(e^jw)| / |A(e^jw)| in dB at `hz`. */
export function bandResponseDb(band: EqBand, hz: number): number {
  const { b, a } = biquad(band);
  const w = (2 * Math.PI * hz) / FS;
  const mag = (c: [number, number, number]) => {
    const re = c[0] + c[1] * Math.cos(w) + c[2] * Math.cos(2 * w);
    const im = -(c[1] * Math.sin(w) + c[2] * Math.sin(2 * w));
    return Math.hypot(re, im);
  };
  return 20 * Math.log10(mag(b) / mag(a));
}

export const curveDb = (bands: EqBand[], hz: number): number => bands.reduce((s, b) => s + bandResponseDb(b, hz), 0);

export const F_MIN = 20;
export const F_MAX = 20_000;

/** n log-spaced frequencies from 20 Hz to 20 kHz. */
export function logFreqs(n: number): number[] {
  return Array.from({ length: n }, (_, i) => F_MIN * (F_MAX / F_MIN) ** (i / (n - 1)));
}

/** The curve's points in a box: x log 20 Hz..20 kHz, y from `top` dB to `bottom` dB. */
export function curvePoints(bands: EqBand[], n: number, box: { x: number; y: number; w: number; h: number }, top: number, bottom: number): [number, number][] {
  return logFreqs(n).map((f, i) => {
    const db = Math.max(bottom, Math.min(top, curveDb(bands, f)));
    return [box.x + (box.w * i) / (n - 1), box.y + ((top - db) / (top - bottom)) * box.h];
  });
}

export const freqToX = (f: number, x0: number, w: number) => x0 + (w * Math.log(f / F_MIN)) / Math.log(F_MAX / F_MIN);
export const xToFreq = (x: number, x0: number, w: number) => F_MIN * (F_MAX / F_MIN) ** ((x - x0) / w);
