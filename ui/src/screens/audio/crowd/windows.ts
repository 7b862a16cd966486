// Crowd moments found by a scan of the crowd mic: their order, the kind filters, what an empty
// result means, and the name and kind a saved window gets by default.
import { formatTime } from '../../../lib/format';
import type { HarvestDiagnostics, HarvestWindow, SampleKind, WindowKind } from './types';

export const WINDOW_KINDS: { kind: WindowKind; label: string }[] = [
  { kind: 'cheer', label: 'Cheer' },
  { kind: 'singing', label: 'Singing' },
  { kind: 'applause', label: 'Applause' },
];

/** the backend's detector value for its sound classifier */
export const CLASSIFIER = 'classifier';
export const SAVE_NAME_MAX = 120;

export const NO_CONTROL_TEXT = 'Without a mixer feed to compare, songs with crowd samples can show up here.';

/** Largest confidence × length first; equal ones keep their order. */
export const orderWindows = (ws: readonly HarvestWindow[]): HarvestWindow[] =>
  [...ws].sort((a, b) => b.confidence * (b.end_sec - b.start_sec) - a.confidence * (a.end_sec - a.start_sec));

/** The windows of the kinds switched on. */
export const filterWindows = (ws: readonly HarvestWindow[], shown: ReadonlySet<string>): HarvestWindow[] => ws.filter((w) => shown.has(String(w.kind)));

/** Why a scan found nothing, read from its diagnostics. */
export function emptyResultText(d: HarvestDiagnostics | null | undefined): string {
  if (d?.detector === CLASSIFIER) return 'No crowd moments found on this mic.';
  if (!d?.loud_windows) return 'This mic mostly hears the PA: nothing stood out above the music. Try a camera in the crowd as the crowd source.';
  if (!d.loud_in_music_gaps) return 'The loud moments were all over the music, none when it stopped. Try another mic, or place boosts by hand.';
  return 'Nothing loud enough came up on this mic. Try another one, or place boosts by hand.';
}

/** The warning under the classifier's results when no mixer feed was there to compare. */
export const controlNote = (d: HarvestDiagnostics | null | undefined): string | null =>
  d?.detector === CLASSIFIER && !d.control_device ? NO_CONTROL_TEXT : null;

const kindLabel = (kind: unknown): string => WINDOW_KINDS.find((k) => k.kind === kind)?.label ?? 'Cheer';

/** "<prefix> <kind label> <m:ss of the start>" ("bratislava Cheer 7:23"; "Cheer 7:23" without a prefix). */
export function defaultSaveName(prefix: string, w: Pick<HarvestWindow, 'kind' | 'start_sec'>): string {
  return [prefix.trim(), kindLabel(w.kind), formatTime(Math.floor(w.start_sec))].filter(Boolean).join(' ');
}

/** The library kind a saved window starts as. */
export const defaultSaveKind = (kind: unknown): SampleKind => (kind === 'singing' ? 'other' : kind === 'applause' ? 'applause' : 'cheer');

/** The name sent for a saved window: trimmed, at most 120 characters, the default when empty. */
export function saveName(typed: string, fallback: string): string {
  const t = typed.trim();
  return t ? [...t].slice(0, SAVE_NAME_MAX).join('').trimEnd() : fallback;
}

export const savedText = (name: string): string => `Saved “${name}” to the library`;
