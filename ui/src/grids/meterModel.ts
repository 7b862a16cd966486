// The Cuts bar's master micro meter: dB texts, zones by peak, falling peak-hold marks and the
// clip flag held for a second.
import { FLOOR_DB, levelDb } from '../engine/meters';

export const HOLD_FALL_DB_PER_S = 20;
export const CLIP_HOLD_MS = 1_000;
export const TICKS_DB = [-18, -6, 0] as const;

export type Zone = 'ok' | 'warn' | 'clip';

/** "−∞ dB" at the floor, else one decimal ("-6.0 dB"). */
export function dbText(db: number): string {
  if (!Number.isFinite(db) || db <= FLOOR_DB) return '−∞ dB';
  return `${db.toFixed(1)} dB`;
}

export function zone(peakDb: number): Zone {
  if (peakDb >= 0) return 'clip';
  return peakDb >= -6 ? 'warn' : 'ok';
}

/** A bar's fill (0..1) on the −60..0 dB scale. */
export function barFraction(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
}

export interface MeterReading {
  left: { rms: number; peak: number; hold: number };
  right: { rms: number; peak: number; hold: number };
  /** ms of the last clipped reading */
  clipAt: number;
}

export function restingMeter(): MeterReading {
  const side = { rms: FLOOR_DB, peak: FLOOR_DB, hold: FLOOR_DB };
  return { left: { ...side }, right: { ...side }, clipAt: -Infinity };
}

/**
 * The next reading from the master tuple [peakL, peakR, rmsL, rmsR] (linear) at `now` ms; the
 * holds fall 20 dB per second from their last value and jump up to a higher peak.
 */
export function stepMeter(prev: MeterReading, master: readonly number[] | undefined, now: number, lastNow: number): MeterReading {
  const dt = Math.max(0, now - lastNow) / 1000;
  const side = (peakLin: number | undefined, rmsLin: number | undefined, old: MeterReading['left']) => {
    const peak = levelDb(peakLin ?? 0);
    const rms = levelDb(rmsLin ?? 0);
    const hold = Math.max(peak, Math.max(FLOOR_DB, old.hold - HOLD_FALL_DB_PER_S * dt));
    return { rms, peak, hold };
  };
  const left = side(master?.[0], master?.[2], prev.left);
  const right = side(master?.[1], master?.[3], prev.right);
  const clipAt = Math.max(left.peak, right.peak) >= 0 ? now : prev.clipAt;
  return { left, right, clipAt };
}

export function clipped(r: MeterReading, now: number): boolean {
  return now - r.clipAt < CLIP_HOLD_MS;
}

export function meterLabel(r: MeterReading, now: number): string {
  return `Master level: L ${dbText(r.left.rms)}, R ${dbText(r.right.rms)}` + (clipped(r, now) ? ', clipped' : '');
}

export const METER_TOOLTIP = 'Master level (dBFS). Marks at −18 and −6. The full meter lives in the Audio tab.';
