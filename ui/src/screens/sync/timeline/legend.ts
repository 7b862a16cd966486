// Status legend, short names, lane severity and the animated trace's phase.
import type { Result } from '../run/liveResults';

export interface LegendRow {
  key: string;
  label: string;
  tone: 'attention' | 'info' | 'quiet' | 'error';
  animated?: boolean;
}

export const LEGEND: readonly LegendRow[] = [
  { key: 'review', label: 'review', tone: 'attention', animated: true },
  { key: 'edited', label: 'edited', tone: 'attention' },
  { key: 'stopwatch', label: 'stopwatch', tone: 'info' },
  { key: 'follows', label: 'follows', tone: 'info' },
  { key: 'clock', label: 'camera clock', tone: 'info' },
  { key: 'mtime', label: 'file date', tone: 'info' },
  { key: 'clockmark', label: 'CLOCKMARK', tone: 'info' },
  { key: 'unhooked', label: 'unhooked', tone: 'attention', animated: true },
  { key: 'parked', label: 'parked', tone: 'quiet' },
  { key: 'out', label: 'out of set', tone: 'quiet' },
  { key: 'failed', label: 'failed', tone: 'error', animated: true },
];

const PILE_OWN = new Set(['unhooked', 'parked', 'clock_positioned', 'clockmark_positioned', 'out_of_set']);

/** The legend key of a result (null: placed by sound). */
export function legendKey(r: Result, inPile: boolean): string | null {
  if (inPile && !PILE_OWN.has(r.status)) return 'out';
  switch (r.status) {
    case 'pending_review':
      return 'review';
    case 'manual_override':
      return 'edited';
    case 'timestamp_positioned':
      return r.placed_by === 'stopwatch' || r.placed_by === 'follows' ? r.placed_by : 'mtime';
    case 'clock_positioned':
      return 'clock';
    case 'clockmark_positioned':
      return 'clockmark';
    case 'unhooked':
      return 'unhooked';
    case 'parked':
      return 'parked';
    case 'out_of_set':
      return 'out';
    case 'failed':
      return 'failed';
    default:
      return null;
  }
}

export const SHORT_STATUS: Record<string, string> = {
  auto_accepted: 'auto',
  pending_review: 'needs review',
  manual_override: 'edited',
  timestamp_positioned: 'mtime',
  clockmark_positioned: 'CLOCKMARK',
  clock_positioned: 'clock',
  unhooked: 'unhooked',
  out_of_set: 'outside the set',
  parked: 'parked',
  failed: 'failed',
};

const SEVERITY: Record<string, number> = {
  auto_accepted: 0,
  manual_override: 0,
  pending_review: 1,
  timestamp_positioned: 2,
  clockmark_positioned: 2,
  clock_positioned: 2,
  unhooked: 2,
  out_of_set: 2,
  parked: 2,
  failed: 3,
};
export const severity = (status: string): number => SEVERITY[status] ?? 0;

/** The 31-multiplier hash of a text over its UTF-16 units, unsigned 32-bit. */
export function clipHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return h;
}

/** The trace's starting phase in seconds: −(h mod 13) · 0.4. */
export const tracePhase = (clipId: string): number => -((clipHash(clipId) % 13) * 0.4);
