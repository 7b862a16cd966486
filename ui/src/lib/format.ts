// Time and byte texts.

const pad2 = (n: number) => String(n).padStart(2, '0');

export interface TimeTextOptions {
  /** digits after the seconds */
  decimals?: number;
  /** write hours even below one hour */
  forceHours?: boolean;
}

/**
 * Seconds as "m:ss", or "h:mm:ss" from one hour (or when forced), with optional decimals;
 * "-" before negatives, "--:--" for values that are not finite.
 */
export function formatTime(seconds: number, opts: TimeTextOptions = {}): string {
  if (!Number.isFinite(seconds)) return '--:--';
  const decimals = opts.decimals ?? 0;
  const sign = seconds < 0 ? '-' : '';
  // round once, at the shown precision, so 59.96 s at one decimal becomes "1:00.0"
  const scale = 10 ** decimals;
  const units = Math.round(Math.abs(seconds) * scale);
  const whole = Math.floor(units / scale);
  const frac = units - whole * scale;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const tail = decimals > 0 ? '.' + String(frac).padStart(decimals, '0') : '';
  if (h > 0 || opts.forceHours) return `${sign}${h}:${pad2(m)}:${pad2(s)}${tail}`;
  return `${sign}${m}:${pad2(s)}${tail}`;
}

/** The mini player's whole-second text: "0:00" for invalid values. */
export function formatPillTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  return formatTime(Math.floor(seconds));
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/**
 * Byte sizes by 1,000: "n/a" for invalid, "0 B", an integer below 1,000 B, then KB…TB with
 * one decimal below 10 and none from 10. The unit is chosen after rounding, so 999,960 B
 * is "1.0 MB", not "1000 KB".
 */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return 'n/a';
  if (Math.round(bytes) < 1000) return `${Math.round(bytes)} B`;
  let v = bytes;
  for (let i = 0; i < UNITS.length; i++) {
    v /= 1000;
    const last = i === UNITS.length - 1;
    const text = v < 9.95 ? v.toFixed(1) : String(Math.round(v));
    if (last || Number(text) < 1000) return `${text} ${UNITS[i]}`;
  }
  return 'n/a';
}

/** "1 clip", "2 clips": a count with the word in its number. */
export const countText = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;
