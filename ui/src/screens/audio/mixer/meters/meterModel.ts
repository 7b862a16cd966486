// Meter readings: −60..0 dB bars, the falling peak hold, the clip light and the readout.

export const METER_FLOOR = -60;
export const HOLD_FALL_DB_PER_S = 14;
export const CLIP_HOLD_MS = 2_500;
export const STOP_FALL_MS = 400;

/** A level's share of the bar: −60..0 dB linear. */
export const meterFraction = (db: number) => Math.min(1, Math.max(0, (db - METER_FLOOR) / -METER_FLOOR));

/** "−∞ dB" at or under −60, else one decimal and " dB". */
export function peakReadout(db: number): string {
  if (!(db > METER_FLOOR)) return '−∞ dB';
  const r = Math.round(db * 10) / 10;
  return `${r < 0 ? '−' : ''}${Math.abs(r).toFixed(1)} dB`;
}

/** Block peak and RMS in dB, −60 for silence. */
export function blockLevels(samples: ArrayLike<number>): { peakDb: number; rmsDb: number; clipped: boolean } {
  let peak = 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = Math.abs(samples[i]);
    if (v > peak) peak = v;
    sum += v * v;
  }
  const db = (x: number) => (x <= 0 ? METER_FLOOR : Math.max(METER_FLOOR, 20 * Math.log10(x)));
  return { peakDb: db(peak), rmsDb: db(samples.length ? Math.sqrt(sum / samples.length) : 0), clipped: peak >= 1 };
}

/** The peak hold: a new higher peak holds, then falls 14 dB/s. */
export class PeakHold {
  private db = METER_FLOOR;
  private at = 0;
  private clipAt = -Infinity;

  update(peakDb: number, nowMs: number, clipped = false): number {
    const fallen = this.db - (HOLD_FALL_DB_PER_S * (nowMs - this.at)) / 1000;
    if (peakDb >= fallen) {
      this.db = peakDb;
      this.at = nowMs;
    } else {
      this.db = Math.max(METER_FLOOR, fallen);
      this.at = nowMs;
    }
    if (clipped || peakDb >= 0) this.clipAt = nowMs;
    return this.db;
  }

  clip(nowMs: number): boolean {
    return nowMs - this.clipAt < CLIP_HOLD_MS;
  }

  resetClip(): void {
    this.clipAt = -Infinity;
  }
}
