// The header's 64-bar spectrum of the master: analyser bins gathered into the engine's 64
// log-spaced bands from 20 Hz to 20 kHz, each bar the loudest of its bins.
import { BAND_COUNT, binBands } from '../../../engine/meters';

/**
 * Bar heights 0..1 of `bins` (0–255 each) spread evenly up to `nyquist` Hz. A low band narrower
 * than a bin takes the bin under its centre frequency.
 */
export function spectrumBars(bins: ArrayLike<number>, nyquist: number, map: Int8Array = binBands(bins.length, nyquist)): number[] {
  const bars = new Array<number>(BAND_COUNT).fill(-1);
  for (let i = 0; i < bins.length; i++) {
    const b = map[i];
    if (b >= 0 && bins[i] > bars[b]) bars[b] = bins[i];
  }
  return bars.map((v, b) => {
    if (v < 0) {
      const centre = 20 * 1000 ** ((b + 0.5) / BAND_COUNT);
      v = bins[Math.min(bins.length - 1, Math.round((centre / nyquist) * bins.length))] ?? 0;
    }
    return Math.min(1, v / 255);
  });
}

/** A strip's distance hint: "near" marks a camera in the crowd. */
export function distanceHint(r: unknown): { text: string; tip: string } | null {
  const cls = (r as { cls?: unknown } | null)?.cls;
  if (typeof cls !== 'string' || !cls) return null;
  const c = Number((r as { confidence?: unknown }).confidence);
  const tip = `Distance hint: ${cls}${Number.isFinite(c) ? ` (confidence ${Math.round(c * 100)}%)` : ''}`;
  return { text: cls === 'near' ? 'In the crowd' : `Distance: ${cls}`, tip };
}
