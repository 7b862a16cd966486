// What "Remove music" and a saved trim report about a sample's music removal.

const REASONS: Record<string, string> = {
  no_reference: 'No mixer feed to remove the music.',
  reference_late: 'The mixer feed arrives too late to remove the music.',
  diverged: 'Music removal was unstable for this sample.',
  low_gain: 'Music removal did not improve this sample enough.',
  clean_failed: 'Music removal failed for this sample.',
  retrimmed: 'This trim still has music. Use Remove music to try again.',
  misaligned: 'Music removal could not be aligned with this sample.',
};

export const MUSIC_REMOVED_TEXT = 'Music removed.';
export const REMOVE_MUSIC_FAILED_TEXT = "Couldn't remove music. Try again.";

/** The outcome of a music removal: "Music removed." when cleaned, else the reason's text. */
export function removeMusicText(sample: { has_cleaned?: boolean; clean_reason?: string | null }): string {
  if (sample.has_cleaned) return MUSIC_REMOVED_TEXT;
  const reason = sample.clean_reason;
  return (reason && Object.hasOwn(REASONS, reason) ? REASONS[reason] : null) ?? 'Saved before music removal was available.';
}

/** "Trimmed to <d.d> s. " and the music-removal outcome. */
export const trimResultText = (sample: { duration_sec: number; has_cleaned?: boolean; clean_reason?: string | null }): string =>
  `Trimmed to ${sample.duration_sec.toFixed(1)} s. ${removeMusicText(sample)}`;
