// Choosing the room's slot and line: pure, with the randomness and the clock passed in.
import { ACTIVITIES, SLOTS, type Activity, type ActivityId, type Slot } from './slots';

export const CLOCK_KEY = 'ruxo.debug.clock';
export const ACTIVITY_KEY = 'ruxo.debug.activity';
export const LAST_LINE_KEY = 'ruxo.home.lastLine';
export const CLOCK_READ_MS = 30_000;
export const SWAP_EVERY_MS = 240_000;
export const SWAP_RETRY_MS = 5_000;
export const SWAP_CHOICE_MS = 260;
export const SWAP_END_MS = 620;
export const ALMOST_MS = 6_000;

export type Rng = () => number;

export function slotAt(hour: number): Slot {
  for (const s of SLOTS) {
    const inside = s.start < s.end ? hour >= s.start && hour < s.end : hour >= s.start || hour < s.end;
    if (inside) return s;
  }
  return SLOTS[0];
}

/** "HH:MM" of the debug override, or null when absent or not a time of day. */
export function parseClock(v: string | null | undefined): { hour: number; minute: number } | null {
  const m = /^(\d\d):(\d\d)$/.exec(v ?? '');
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  return hour > 23 || minute > 59 ? null : { hour, minute };
}

/** "{hour}" as the 12-hour hour and AM/PM: 00:15 → "12 AM". */
export function fillHour(line: string, hour: number): string {
  const h12 = hour % 12 === 0 ? 12 : hour % 12;
  return line.replaceAll('{hour}', `${h12} ${hour < 12 ? 'AM' : 'PM'}`);
}

const pick = <T>(xs: readonly T[], rng: Rng): T => xs[Math.min(xs.length - 1, Math.floor(rng() * xs.length))];

/** A random line of the list other than `last` (when another exists). */
export function pickLine(lines: readonly string[], last: string | null, rng: Rng): string {
  const others = lines.filter((l) => l !== last);
  return pick(others.length > 0 ? others : lines, rng);
}

export const activityById = (id: string | null | undefined): Activity | undefined => ACTIVITIES.find((a) => a.id === id);

export interface RoomLine {
  line: string;
  activity: ActivityId | null;
}

/** The line shown when the room starts. */
export function startLine(slot: Slot, lastLine: string | null, debugActivity: string | null, rng: Rng): RoomLine {
  const forced = activityById(debugActivity);
  if (forced) return { line: forced.lines[0], activity: forced.id };
  return { line: pickLine(slot.lines, lastLine, rng), activity: null };
}

/** The next line of a swap: another activity of the slot (or none), or another slot line. */
export function swapLine(slot: Slot, current: ActivityId | null, lastSlotLine: string | null, rng: Rng): RoomLine {
  const choices: (Activity | null)[] = [...ACTIVITIES.filter((a) => a.slots.includes(slot.id) && a.id !== current), null];
  const chosen = pick(choices, rng);
  if (chosen) return { line: pick(chosen.lines, rng), activity: chosen.id };
  return { line: pickLine(slot.lines, lastSlotLine, rng), activity: null };
}
