// The tempo lane over a session waveform: steps of the tempo curve, their labels, the block
// ticks, the shaded regions and the text shown while the beat grid is not ready.
import { percentile } from './bands';
import { prepText, type Deferral } from './prepTexts';

export interface TempoEntry {
  t: number;
  bpm: number;
}

export interface TempoStep {
  /** start and end as fractions of the lane length */
  x0: number;
  x1: number;
  bpm: number;
  /** height as a fraction of the lane, 0.04..0.96 */
  h: number;
  label: string | null;
}

export const MAX_TICKS = 240;

/** The steps of `curve` over a lane of `length` seconds (percentiles interpolate linearly). */
export function tempoSteps(curve: readonly TempoEntry[], length: number): { lo: number; span: number; steps: TempoStep[] } {
  const entries = curve.filter((e) => Number.isFinite(e.t) && Number.isFinite(e.bpm) && e.t < length).sort((a, b) => a.t - b.t);
  const bpms = entries.map((e) => e.bpm);
  const p10 = percentile(bpms, 10);
  const p90 = percentile(bpms, 90);
  const span = Math.max(p90 - p10 + 6, 8);
  const lo = (p10 + p90) / 2 - span / 2;
  const kept = entries.filter((e) => e.bpm >= lo && e.bpm <= lo + span);
  const steps: TempoStep[] = [];
  let lastLabel: { bpm: number; x: number } | null = null;
  kept.forEach((e, i) => {
    const x0 = Math.max(0, e.t / length);
    const x1 = i + 1 < kept.length ? kept[i + 1].t / length : 1;
    const h = Math.min(0.96, Math.max(0.04, (e.bpm - lo) / span));
    let label: string | null = null;
    if (!lastLabel || (Math.abs(e.bpm - lastLabel.bpm) >= 1 && x0 - lastLabel.x >= 0.05 && x0 <= 0.95)) {
      label = e.bpm.toFixed(1);
      lastLabel = { bpm: e.bpm, x: x0 };
    }
    steps.push({ x0, x1, bpm: e.bpm, h, label });
  });
  return { lo, span, steps };
}

/** Block ticks: the 32-bar blocks, else every second 16-bar block, thinned evenly to 240. */
export function blockTicks(blocks: { bars32?: number[]; bars16?: number[] } | null | undefined): number[] {
  const b32 = blocks?.bars32 ?? [];
  const all = b32.length > 0 ? b32 : (blocks?.bars16 ?? []).filter((_, i) => i % 2 === 0);
  if (all.length <= MAX_TICKS) return all.slice();
  const step = all.length / MAX_TICKS;
  return Array.from({ length: MAX_TICKS }, (_, i) => all[Math.floor(i * step)]);
}

/** Regions drawn shaded: every one whose state is not "good". */
export const shadedRegions = <R extends { state?: string }>(regions: readonly R[] | null | undefined): R[] =>
  (regions ?? []).filter((r) => r.state !== 'good');

/** What the lane says while the grid is not ready. */
export function gridNotReadyText(s: { deferral?: Deferral | null; statusError?: boolean; running?: boolean }, nowSec: number): string {
  if (s.deferral?.deferred_reason) return prepText(s.deferral, nowSec).replace('Audio prep', 'Beat grid');
  if (s.statusError) return 'Beat grid status unavailable.';
  if (s.running) return 'beat grid computing…';
  return 'Beat grid not ready.';
}
