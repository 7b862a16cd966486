import { describe, expect, it } from 'vitest';
import { removeMusicText, trimResultText } from './remove-music';

describe('music removal texts', () => {
  it.each([
    [{ has_cleaned: true, clean_reason: 'diverged' }, 'Music removed.'],
    [{ has_cleaned: false, clean_reason: 'no_reference' }, 'No mixer feed to remove the music.'],
    [{ clean_reason: 'reference_late' }, 'The mixer feed arrives too late to remove the music.'],
    [{ clean_reason: 'diverged' }, 'Music removal was unstable for this sample.'],
    [{ clean_reason: 'low_gain' }, 'Music removal did not improve this sample enough.'],
    [{ clean_reason: 'clean_failed' }, 'Music removal failed for this sample.'],
    [{ clean_reason: 'retrimmed' }, 'This trim still has music. Use Remove music to try again.'],
    [{ clean_reason: 'misaligned' }, 'Music removal could not be aligned with this sample.'],
    [{ clean_reason: 'toString' }, 'Saved before music removal was available.'],
    [{ clean_reason: null }, 'Saved before music removal was available.'],
  ])('%j → %s', (sample, text) => expect(removeMusicText(sample)).toBe(text));

  it('trim results', () => {
    expect(trimResultText({ duration_sec: 4.249, has_cleaned: true })).toBe('Trimmed to 4.2 s. Music removed.');
    expect(trimResultText({ duration_sec: 12, clean_reason: 'retrimmed' })).toBe('Trimmed to 12.0 s. This trim still has music. Use Remove music to try again.');
  });
});
