// Rhythm of the cook: moments, presets, and the shot lengths a rhythm allows.

export const MOMENTS = ['mix', 'groove', 'breakdown', 'buildup', 'drop'] as const;
export type Moment = (typeof MOMENTS)[number];
export const MOMENT_LABELS: Record<Moment, string> = { mix: 'Mix', groove: 'Groove', breakdown: 'Breakdown', buildup: 'Buildup', drop: 'Drop' };
export const RHYTHM_MISSING = 75;

export type Rhythm = Record<Moment, number>;

export interface Preset {
  id: 'calm' | 'balanced' | 'dynamic' | 'aggressive';
  label: string;
  hint: string;
  mascot: string;
  values: readonly [number, number, number, number, number];
}

export const PRESETS: readonly Preset[] = [
  { id: 'calm', label: 'Calm', hint: 'Long shots all the way, room to watch', mascot: "Long shots. I'll take my time.", values: [50, 50, 50, 50, 50] },
  { id: 'balanced', label: 'Balanced', hint: 'Drops hit hardest, the rest breathes', mascot: 'I keep the fast hands for the drop.', values: [60, 60, 60, 80, 100] },
  { id: 'dynamic', label: 'Dynamic', hint: 'Quick cuts across the whole set', mascot: 'Quick cuts, start to finish.', values: [75, 75, 75, 75, 75] },
  { id: 'aggressive', label: 'Aggressive', hint: 'As fast as it gets, start to finish', mascot: 'Sharp. Very sharp.', values: [100, 100, 100, 100, 100] },
];
export const CUSTOM = { id: 'custom', label: 'Custom', hint: 'Your own speeds', mascot: "Your recipe. I'll follow it." } as const;

/** Each moment's value, whole and 0..100; 75 where missing or not a number. */
export function normaliseRhythm(r: Partial<Record<string, unknown>> | null | undefined): Rhythm {
  const out = {} as Rhythm;
  for (const m of MOMENTS) {
    const v = r?.[m];
    out[m] = typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : RHYTHM_MISSING;
  }
  return out;
}

export const presetRhythm = (p: Preset): Rhythm => Object.fromEntries(MOMENTS.map((m, i) => [m, p.values[i]])) as Rhythm;

/** The preset whose five values match, or null (Custom). */
export function matchingPreset(r: Rhythm): Preset | null {
  return PRESETS.find((p) => MOMENTS.every((m, i) => r[m] === p.values[i])) ?? null;
}

const ROWS: ReadonlyArray<readonly [number, number, number]> = [
  [0, 8, 16],
  [25, 4, 8],
  [50, 2, 8],
  [75, 1, 4],
  [100, 1, 2],
];

/** The power of two nearest in log2, within 1..16. */
export const snapPow2 = (x: number) => Math.min(16, Math.max(1, 2 ** Math.round(Math.log2(Math.max(x, 1e-9)))));

/** The unsnapped ends for rhythm v, linear between the table's rows. */
export function rawShotRange(v: number): [number, number] {
  const x = Math.min(100, Math.max(0, v));
  for (let i = 1; i < ROWS.length; i++) {
    const [v1, s1, l1] = ROWS[i];
    if (x <= v1) {
      const [v0, s0, l0] = ROWS[i - 1];
      const f = (x - v0) / (v1 - v0);
      return [s0 + (s1 - s0) * f, l0 + (l1 - l0) * f];
    }
  }
  return [ROWS[4][1], ROWS[4][2]];
}

/** Shortest and longest shot in bars for rhythm v, each snapped to a power of two. */
export function shotRange(v: number): [number, number] {
  const [s, l] = rawShotRange(v);
  return [snapPow2(s), snapPow2(l)];
}

/** Powers of two from shortest to longest. */
export function allowedLengths(v: number): number[] {
  const [s, l] = shotRange(v);
  const out: number[] = [];
  for (let x = s; x <= l; x *= 2) out.push(x);
  return out;
}

/** The allowed value nearest to `x` in log2 (the first on a tie). */
export function nearestAllowed(allowed: readonly number[], x: number): number {
  const lx = Math.log2(Math.max(x, 1e-9));
  let best = allowed[0];
  for (const a of allowed) if (Math.abs(Math.log2(a) - lx) < Math.abs(Math.log2(best) - lx)) best = a;
  return best;
}
