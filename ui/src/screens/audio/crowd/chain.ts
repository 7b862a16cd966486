// A boost longer than its sample plays a chain of library samples cross-faded into one
// another. The backend builds the same chain for the render.
import { libraryId, round6, type LibrarySample } from './types';

export const MAX_CHAIN = 128;
/** samples this short or shorter never join a chain (they would be all fade) */
export const MIN_CHAIN_SAMPLE_SEC = 0.8;
export const FADE_STEPS = 16;
export const CHAIN_TOOLTIP = "A boost is several samples cross-faded into one another: one alone wouldn't cover the window.";

/** Cross-fade between two consecutive samples: 40 % of the shorter, within 0.8..2.5 s, to six decimals. */
export const crossFadeSec = (a: number, b: number): number => round6(Math.min(2.5, Math.max(0.8, 0.4 * Math.min(a, b))));

/** Equal-power fade gains over 16 steps: [fade-in, fade-out] at each of the 17 step edges. */
export function equalPowerFade(steps = FADE_STEPS): [number, number][] {
  const out: [number, number][] = [];
  for (let k = 0; k <= steps; k++) {
    const x = ((k / steps) * Math.PI) / 2;
    out.push([Math.sin(x), Math.cos(x)]);
  }
  return out;
}

export interface Chain {
  /** library samples in play order */
  samples: LibrarySample[];
  /** cross-fade before each sample after the first */
  fades: number[];
  /** Σ durations − Σ fades */
  coverage: number;
}

/**
 * The samples a boost of `lengthSec` plays.
 *
 * The boost's own sample first; when it is shorter than the boost, the library sorted by id,
 * rotating from that sample, takes turns (only samples longer than 0.8 s, those of the same
 * kind and size first) until the chain covers the length or holds 128 samples. Empty when the
 * boost's sample is not in the library.
 */
export function sampleChain(sampleId: string, library: readonly LibrarySample[], lengthSec: number): Chain {
  const id = libraryId(sampleId);
  const lead = library.find((s) => s.id === id);
  if (!lead || !(lead.duration_sec > 0)) return { samples: [], fades: [], coverage: 0 };
  const single = { samples: [lead], fades: [], coverage: lead.duration_sec };
  if (lead.duration_sec >= lengthSec) return single;
  const byId = [...library].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const start = byId.indexOf(lead);
  const same: LibrarySample[] = [];
  const others: LibrarySample[] = [];
  for (let k = 0; k < byId.length; k++) {
    const s = byId[(start + k) % byId.length];
    if (!(s.duration_sec > MIN_CHAIN_SAMPLE_SEC)) continue;
    (s.kind === lead.kind && s.size === lead.size ? same : others).push(s);
  }
  const pool = [...same, ...others];
  if (pool.length === 0) return single;
  const samples = [pool[0]];
  const fades: number[] = [];
  let covered = pool[0].duration_sec;
  let faded = 0;
  for (let next = 1; covered - faded < lengthSec && samples.length < MAX_CHAIN; next++) {
    const s = pool[next % pool.length];
    const fade = crossFadeSec(samples[samples.length - 1].duration_sec, s.duration_sec);
    fades.push(fade);
    faded += fade;
    covered += s.duration_sec;
    samples.push(s);
  }
  return { samples, fades, coverage: covered - faded };
}

/** The editor's note for a chain, null for a single sample. */
export const chainText = (c: Chain): string | null => (c.samples.length > 1 ? `chain of ${c.samples.length} samples` : null);
