// The trim dialog's handles: key steps, limits and labels.
import { formatTime } from '../../../lib/format';
import { round6 } from './types';

export const TRIM_HINT = 'Move a handle to change the cut.';

/**
 * A handle's new time after a key, within [lo, hi]: ←/↓ and →/↑ move 0.1 s (Shift 0.01 s),
 * Page Down/Up 1 s, Home/End go to the limits. Null for other keys.
 */
export function trimKey(key: string, shift: boolean, t: number, lo: number, hi: number): number | null {
  const step = shift ? 0.01 : 0.1;
  const moves: Record<string, number> = { ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step, PageDown: -1, PageUp: 1 };
  let next: number;
  if (key === 'Home') next = lo;
  else if (key === 'End') next = hi;
  else if (key in moves) next = t + moves[key];
  else return null;
  return round6(Math.min(hi, Math.max(lo, next)));
}

/** "Start 0:12.35" / "End 0:16.60": handle names with two decimals. */
export const handleLabel = (which: 'Start' | 'End', t: number): string => `${which} ${formatTime(t, { decimals: 2 })}`;

export const trimTitle = (name: string): string => `Trim sample ${name}`;
