// Ghost blocks for clips that have no result yet, and the provisional estimate bias.
import type { Result } from '../run/liveResults';
import { usableEstimate } from './derive';

export interface Estimate {
  clip_name: string;
  est_offset_seconds: number;
  confidence?: string;
}

export interface Ghost {
  name: string;
  start: number;
  duration: number;
  estimated: boolean;
  bars: number;
  tooltip: string;
}

export const ghostBars = (duration: number): number => Math.min(40, Math.max(4, Math.round(duration / 3)));

/** The ghosts of one camera: estimated ones where estimated, the rest packed to end at T. */
export function ghostsOf(
  clips: readonly { name: string; duration_seconds?: number | null }[],
  placed: ReadonlySet<string>,
  estimates: readonly Estimate[],
  T: number,
  bias: number,
): Ghost[] {
  const est = new Map(estimates.filter(usableEstimate).map((e) => [e.clip_name, e.est_offset_seconds]));
  const out: Ghost[] = [];
  const rest: { name: string; duration: number }[] = [];
  for (const c of clips) {
    if (placed.has(c.name)) continue;
    const duration = Number(c.duration_seconds) || 0;
    const e = est.get(c.name);
    if (typeof e === 'number' && Number.isFinite(e)) {
      out.push({ name: c.name, start: Math.max(0, e + bias), duration, estimated: true, bars: ghostBars(duration), tooltip: `${c.name} · position estimated from metadata` });
    } else rest.push({ name: c.name, duration });
  }
  let end = T;
  for (let i = rest.length - 1; i >= 0; i--) {
    const g = rest[i];
    end -= g.duration;
    out.push({ name: g.name, start: end, duration: g.duration, estimated: false, bars: ghostBars(g.duration), tooltip: g.name });
  }
  return out;
}

/** The median of (offset − estimate) over auto_accepted live clips with an estimate; from 2 clips. */
export function estimateBias(live: readonly Result[], estimates: readonly Estimate[]): number | null {
  const est = new Map(estimates.filter(usableEstimate).map((e) => [e.clip_name, e.est_offset_seconds]));
  const d = live
    .filter((r) => r.status === 'auto_accepted' && est.has(r.clip_name))
    .map((r) => r.offset_seconds - est.get(r.clip_name)!)
    .sort((a, b) => a - b);
  if (d.length < 2) return null;
  const m = d.length >> 1;
  return d.length % 2 ? d[m] : (d[m - 1] + d[m]) / 2;
}

/** A new bias replaces the old one only when it differs by 10 s or more. */
export const nextBias = (old: number | null, fresh: number | null): number | null =>
  fresh === null ? old : old === null || Math.abs(fresh - old) >= 10 ? fresh : old;

export const CLOCK_OFF_NOTE = 'Clock off · placed by audio';
export const CLOCK_OFF_TIP = "This camera's clock doesn't match the set. Sync places its clips by audio.";

/** A camera whose estimates are all "clock_off" and that has no result yet. */
export const clockOff = (estimates: readonly Estimate[], hasResults: boolean): boolean =>
  !hasResults && estimates.length > 0 && estimates.every((e) => e.confidence === 'clock_off');
