// "Shuffle all" deals the samples again to the boosts the user has not edited; "Shuffle" on one
// boost steps it to the next sample.
import { countText } from '../../../lib/format';
import { dealSamples, usableSamples } from './autoboost';
import { libraryId, USER_PREFIX, type Boost, type LibrarySample } from './types';

export const NOTHING_TO_SHUFFLE_TEXT = 'Nothing to shuffle yet. Place some boosts first, or let Auto boost do it in one go.';
export const ONE_SAMPLE_TEXT = 'Only one sample in the library. Save another cheer under Find crowd to have something to shuffle to.';
export const ONLY_EDITED_TEXT =
  'Every boost here is one you edited, and Shuffle all leaves those alone. Open a boost to change its sample instead.';

export interface ShuffleResult {
  /** the boosts after the shuffle (unchanged when nothing could move) */
  boosts: Boost[];
  /** the attempt to keep for the next deal */
  attempt: number;
  text: string;
  /** whether any boost got another sample */
  changed: boolean;
}

/** Deals again with the next attempt and says what happened. */
export function shuffleAll(boosts: readonly Boost[], library: readonly LibrarySample[], attempt: number): ShuffleResult {
  const same = (text: string): ShuffleResult => ({ boosts: [...boosts], attempt, text, changed: false });
  const { samples, error } = usableSamples(library);
  if (boosts.length === 0) return same(NOTHING_TO_SHUFFLE_TEXT);
  if (error) return same(error);
  if (samples.length === 1) return same(ONE_SAMPLE_TEXT);
  const kept = boosts.filter((b) => b.user_touched).length;
  if (kept === boosts.length) return same(ONLY_EDITED_TEXT);
  const next = attempt + 1;
  const dealt = dealSamples(boosts, samples, next);
  const before = new Set(boosts);
  // dealSamples hands back the same object for a boost whose sample did not change
  const n = dealt.filter((b) => !before.has(b)).length;
  let text: string;
  if (n > 0) text = `Samples reshuffled on ${countText(n, 'boost', 'boosts')}` + (kept > 0 ? ` · ${kept} kept (yours)` : '');
  else text = kept > 0 ? `Same samples came up. The ${kept} you edited stay as they are` : 'Same samples came up. Nothing else in the library to rotate to';
  return { boosts: dealt, attempt: next, text, changed: n > 0 };
}

/**
 * One boost's "Shuffle": the next usable sample after its own by id (among those of the same
 * kind and size when there are several), marked as edited. Null when there is nothing to move to.
 */
export function shuffleOne(boost: Boost, library: readonly LibrarySample[]): Boost | null {
  const { samples } = usableSamples(library);
  const ownId = libraryId(boost.sample_id);
  const own = library.find((s) => s.id === ownId);
  const alike = own ? samples.filter((s) => s.kind === own.kind && s.size === own.size) : [];
  const pool = alike.length > 1 ? alike : samples;
  const others = pool.filter((s) => s.id !== ownId);
  if (others.length === 0) return null;
  const next = others.find((s) => s.id > ownId) ?? others[0];
  return { ...boost, sample_id: USER_PREFIX + next.id, user_touched: true };
}
