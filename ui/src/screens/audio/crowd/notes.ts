// The crowd section's notes: why boosts are silent, boosts whose sample is gone, the swell's
// notes and the crowd mic suggestion.
import { crowdBusText } from '../../../mixplay/status';
import { NO_DROPS_TEXT } from './autoboost';
import { libraryId, type Boost, type LibrarySample } from './types';

export const NOT_IN_LIBRARY_TEXT = "This sample isn't in the library any more.";
export const PRIMARY_MIC_TEXT =
  'This mic is the mix primary channel. There is no second signal to lift it against, so the real-mic swell stays off.';
export const NO_GRID_TEXT = 'No beat grid yet. Boosts and swell both key off drops.';
/** a crowd part this build cannot read is shown locked and never written */
export const NEWER_CROWD_TEXT = 'This crowd setup comes from a newer Ruxo and is kept as it is.';

/** "Boosts aren't playing: <reason>" while the crowd-bus lane cannot read its samples. */
export const busNote = (laneState: string | undefined): string | null => {
  const why = crowdBusText(laneState);
  return why ? "Boosts aren't playing: " + why : null;
};

/** Boosts whose sample was deleted from the library. */
export const boostsNotInLibrary = (boosts: readonly Boost[], library: readonly LibrarySample[]): Boost[] => {
  const ids = new Set(library.map((s) => s.id));
  return boosts.filter((b) => !ids.has(libraryId(b.sample_id)));
};

/** The note under the swell and boosts: no beat grid, else no drops, else none. */
export const dropsNote = (hasGrid: boolean, drops: readonly unknown[]): string | null => (!hasGrid ? NO_GRID_TEXT : drops.length === 0 ? NO_DROPS_TEXT : null);

/** "Suggested: <name>." for the first camera whose distance hint says it is near the crowd. */
export function suggestedMic(cameras: readonly { device_id: string; name?: string | null }[], cls: (deviceId: string) => string | null | undefined): string | null {
  const near = cameras.find((c) => cls(c.device_id) === 'near');
  return near ? `Suggested: ${near.name || near.device_id}.` : null;
}
