// Auto boost: places boosts on the session's drops within the intensity's budget, keeps the
// ones the user edited, eases down where the crowd is already loud and deals the library's
// samples round-robin. Also the summary line and a boost placed on a clicked drop.
import { countText } from '../../../lib/format';
import { USER_PREFIX, type Boost, type Drop, type HarvestWindow, type LibrarySample } from './types';

export type Intensity = 'subtle' | 'normal' | 'hype';

/** swell gain (dB), swell ramp (s), boosts per hour */
export const INTENSITY: Record<Intensity, { swellDb: number; rampSec: number; perHour: number }> = {
  subtle: { swellDb: 2, rampSec: 3, perHour: 4 },
  normal: { swellDb: 3, rampSec: 3, perHour: 8 },
  hype: { swellDb: 4, rampSec: 2.5, perHour: 14 },
};

export const EMPTY_LIBRARY_TEXT =
  'Library is empty. Scan a crowd mic under Find crowd and save a cheer or two, or save samples from another project. Auto boost needs at least one sample to place.';
export const ONLY_APPLAUSE_TEXT =
  'Library only has applause. A boost is a burst of cheers, and applause never goes on a drop. Save a cheer or roar under Find crowd.';
export const NO_DROPS_TEXT = 'No drops detected.';

/** a drop this close to a kept or placed boost gets none */
export const SPACING_SEC = 60;
/** old and new boosts this close count as the same spot in the summary */
export const SAME_SPOT_SEC = 10;
export const LOUD_PEAK_DB = -4;
/** the first attempt of a page is a random integer below this */
export const ATTEMPT_RANGE = 997;

const byId = (a: LibrarySample, b: LibrarySample) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/**
 * The samples boosts are dealt from: the library without applause, by id; whistles only when
 * nothing else remains. With none, the text that says why.
 */
export function usableSamples(library: readonly LibrarySample[]): { samples: LibrarySample[]; error: string | null } {
  const noApplause = library.filter((s) => s.kind !== 'applause').sort(byId);
  const noWhistle = noApplause.filter((s) => s.kind !== 'whistle');
  const samples = noWhistle.length > 0 ? noWhistle : noApplause;
  if (samples.length > 0) return { samples, error: null };
  return { samples, error: library.length === 0 ? EMPTY_LIBRARY_TEXT : ONLY_APPLAUSE_TEXT };
}

/** New boosts allowed: boosts per hour over the longer of the session and its last drop, less the edited ones. */
export function boostBudget(intensity: Intensity, sessionSec: number, drops: readonly Drop[], edited: number): number {
  const lastDrop = drops.reduce((m, d) => Math.max(m, d.t), 0);
  const total = Math.max(1, Math.ceil((INTENSITY[intensity].perHour * Math.max(sessionSec, lastDrop)) / 3600));
  return Math.max(0, total - edited);
}

const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** Whether a harvest window louder than the windows' median overlaps [drop − 2 s, drop + 4 s]. */
export function loudTest(windows: readonly HarvestWindow[]): (t: number) => boolean {
  if (windows.length === 0) return () => false;
  const mid = median(windows.map((w) => w.crowd_rms_db));
  const loud = windows.filter((w) => w.crowd_rms_db > mid);
  return (t) => loud.some((w) => w.start_sec < t + 4 && w.end_sec > t - 2);
}

/** A new, unedited boost on a drop with the placement defaults. */
export const newBoost = (t: number, sampleId: string, loud: boolean): Boost => ({
  sample_id: sampleId,
  t_drop_sec: t,
  pre_sec: 12,
  post_sec: 10,
  peak_gain_db: loud ? LOUD_PEAK_DB : 0,
  buildup_gamma: 2,
  sustain_sec: 2.5,
  decay_shape: 'linear',
  user_touched: false,
});

/**
 * Deals the samples to the unedited boosts in drop order, round-robin from index
 * (attempt mod count). Edited boosts stay as they are. Returns the boosts sorted by drop.
 */
export function dealSamples(boosts: readonly Boost[], samples: readonly LibrarySample[], attempt: number): Boost[] {
  const sorted = [...boosts].sort((a, b) => a.t_drop_sec - b.t_drop_sec);
  if (samples.length === 0) return sorted;
  let k = ((attempt % samples.length) + samples.length) % samples.length;
  return sorted.map((b) => {
    if (b.user_touched) return b;
    const sample_id = USER_PREFIX + samples[k].id;
    k = (k + 1) % samples.length;
    return sample_id === b.sample_id ? b : { ...b, sample_id };
  });
}

export interface AutoBoostInput {
  boosts: readonly Boost[];
  library: readonly LibrarySample[];
  drops: readonly Drop[];
  intensity: Intensity;
  sessionSec: number;
  /** the last scan's windows on this page; none → no drop is loud */
  windows: readonly HarvestWindow[];
  attempt: number;
}

export type AutoBoostResult = { ok: true; boosts: Boost[]; summary: string } | { ok: false; text: string };

const near = (t: number, list: readonly Boost[], within: number) => list.some((b) => Math.abs(b.t_drop_sec - t) <= within);

/** Places boosts on the drops, keeping the edited ones; a text instead when nothing can be placed. */
export function autoBoost(inp: AutoBoostInput): AutoBoostResult {
  const { samples, error } = usableSamples(inp.library);
  if (error) return { ok: false, text: error };
  if (inp.drops.length === 0) return { ok: false, text: NO_DROPS_TEXT };
  const kept = inp.boosts.filter((b) => b.user_touched);
  let budget = boostBudget(inp.intensity, inp.sessionSec, inp.drops, kept.length);
  const isLoud = loudTest(inp.windows);
  const ranked = inp.drops
    .map((d) => ({ t: d.t, score: d.score ?? 0, loud: isLoud(d.t) }))
    .sort((a, b) => Number(a.loud) - Number(b.loud) || b.score - a.score || a.t - b.t);
  const taken = kept.map((b) => b.t_drop_sec);
  const placed: Boost[] = [];
  for (const d of ranked) {
    if (budget <= 0) break;
    if (taken.some((t) => Math.abs(t - d.t) <= SPACING_SEC)) continue;
    placed.push(newBoost(d.t, '', d.loud));
    taken.push(d.t);
    budget--;
  }
  const boosts = dealSamples([...kept, ...placed], samples, inp.attempt);
  const fresh = boosts.filter((b) => !b.user_touched);
  const n = fresh.filter((b) => !near(b.t_drop_sec, inp.boosts, SAME_SPOT_SEC)).length;
  const e = fresh.filter((b) => b.peak_gain_db === LOUD_PEAK_DB).length;
  const d = inp.boosts.filter((b) => !near(b.t_drop_sec, boosts, SAME_SPOT_SEC)).length;
  return { ok: true, boosts, summary: autoBoostSummary(n, kept.length, e, d) };
}

/** "<n> boost(s) placed · <k> kept (yours) · …", zero counts left out; "No new spots: …" when none was placed. */
export function autoBoostSummary(placed: number, kept: number, eased: number, dropped: number): string {
  const rest = [
    kept ? `${kept} kept (yours)` : '',
    eased ? `${eased} eased down (crowd already loud there)` : '',
    dropped ? `${dropped} dropped (out of budget)` : '',
  ].filter(Boolean);
  if (placed > 0) return [`${countText(placed, 'boost', 'boosts')} placed`, ...rest].join(' · ');
  return rest.length ? 'No new spots: ' + rest.join(' · ') : 'No new spots: every drop in budget already has a boost';
}

/**
 * The boost a click on a drop tick places: the placement defaults and the sample the deal
 * would give it. Null without a usable sample.
 */
export function boostAtDrop(t: number, boosts: readonly Boost[], library: readonly LibrarySample[], windows: readonly HarvestWindow[], attempt: number): Boost | null {
  const { samples } = usableSamples(library);
  if (samples.length === 0) return null;
  // its turn in the deal: after the unedited boosts on earlier drops (or on this one)
  const k = boosts.filter((b) => !b.user_touched && b.t_drop_sec <= t).length;
  const i = (((attempt + k) % samples.length) + samples.length) % samples.length;
  return newBoost(t, USER_PREFIX + samples[i].id, loudTest(windows)(t));
}
