// The conform banner's texts.
import { etaText } from '../../../../live/jobCenter';

const plural = (n: number, w: string) => `${n} ${w}${n === 1 ? '' : 's'}`;

export const CONFORM_OFF = 'Conform is off in this build';
export const START_FAILED = 'Conform failed to start. Try again.';
export const NOTHING_LEFT = 'Nothing left to conform: every enabled channel is ready.';

/** The answer of a conform request: "Conforming 2 sources. Follow them in the Job Center." */
export function scheduledText(n: number): string {
  if (n <= 0) return NOTHING_LEFT;
  return `Conforming ${plural(n, 'source')}. Follow ${n === 1 ? 'it' : 'them'} in the Job Center.`;
}

/** "Conforming <done> of <total> clip(s)" and the time left. */
export function progressText(done: number, total: number, etaS: number | null | undefined): string {
  const eta = etaText(etaS);
  return `Conforming ${done} of ${total} clip${total === 1 ? '' : 's'}` + (eta ? ` · ${eta} left` : '');
}
