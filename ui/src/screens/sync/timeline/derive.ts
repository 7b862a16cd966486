// Values every part of the timeline derives from the document: display offsets, the reference
// lane and the set end.
import type { Result } from '../run/liveResults';

export interface AudioSource {
  device_id: string;
  name?: string;
  sample_rate?: number;
  channels?: number;
  clip_count?: number;
  clip_filenames?: string[];
}

/** `ct_prior_sec` for an unhooked clip that has one, else `offset_seconds`. */
export function displayOffset(r: Result): number {
  if (r.status === 'unhooked' && typeof r.ct_prior_sec === 'number') return r.ct_prior_sec;
  return Number(r.offset_seconds) || 0;
}

export const displayFrame = (r: Result, fps: number): number => Math.round(displayOffset(r) * fps);

/** The reference audio source: the master, else the first. */
export function referenceSource(sources: readonly AudioSource[], master: string | null | undefined): AudioSource | null {
  return sources.find((s) => s.device_id === master) ?? sources[0] ?? null;
}

/** The set end D in seconds. */
export function setEnd(
  sources: readonly AudioSource[],
  master: string | null | undefined,
  durations: Readonly<Record<string, number>>,
  offsets: Readonly<Record<string, number>>,
  fps: number,
): number {
  const ref = referenceSource(sources, master);
  const dur = ref ? durations[ref.device_id] : undefined;
  const hasMaster = !!master && sources.some((s) => s.device_id === master);
  if (ref && typeof dur === 'number' && dur > 0) {
    return dur + (hasMaster ? 0 : Math.max(0, Number(offsets[ref.device_id]) || 0) / fps);
  }
  if (!hasMaster) {
    let d = 0;
    for (const s of sources) {
      const sd = durations[s.device_id];
      if (typeof sd === 'number' && sd > 0) d = Math.max(d, sd + Math.max(0, Number(offsets[s.device_id]) || 0) / fps);
    }
    return d;
  }
  return 0;
}

/** A clip estimate is usable unless its confidence is "low" or "clock_off". */
export const usableEstimate = (e: { confidence?: string }): boolean => e.confidence !== 'low' && e.confidence !== 'clock_off';
