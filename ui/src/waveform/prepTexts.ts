// Why audio preparation (and so a waveform or a beat grid) is not ready yet.

/** A wait in whole seconds, from 60 s in minutes rounded up: 0.4 → "1 s", 61 → "2 min". */
export function waitText(secondsLeft: number): string {
  const s = Math.ceil(secondsLeft);
  return s < 60 ? `${s} s` : `${Math.ceil(s / 60)} min`;
}

export interface Deferral {
  deferred_reason?: string | null;
  /** epoch seconds */
  deferred_until?: number | null;
}

/** The audio-preparation text for a deferral reason; `nowSec` in epoch seconds. */
export function prepText(d: Deferral, nowSec: number): string {
  switch (d.deferred_reason) {
    case 'after_copy': {
      const until = d.deferred_until;
      if (typeof until !== 'number' || !Number.isFinite(until)) return 'Audio prep starts after the last copy.';
      const left = until - nowSec;
      return left > 0 ? `Audio prep starts in ${waitText(left)}, after the last copy.` : 'Audio prep is queued.';
    }
    case 'copy':
      return 'Audio prep starts after the copy.';
    case 'sync':
      return 'Audio prep starts after the sync.';
    case 'mix':
      return 'Audio prep starts after the mix render.';
    case 'disk':
      return 'Audio prep is waiting for other work on this disk.';
    case 'stopping':
      return 'Audio prep is paused while the app closes.';
    default:
      return 'Audio prep is queued.';
  }
}
