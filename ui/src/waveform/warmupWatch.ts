// Watches an audio preparation every 5 s: a deferred one is requested again, otherwise the
// status is read; the watch ends after two reads in a row with nothing running or queued.
import type { Deferral } from './prepTexts';

export const PREP_WATCH_MS = 5_000;

export interface WarmupApi {
  corvaneAudioWarmup(p: string): Promise<unknown>;
  corvaneWarmupStatus(p: string): Promise<Record<string, any>>;
}

export interface PrepState extends Deferral {
  running: boolean;
  queued: number;
  done: number;
  total: number;
}

/** Starts the watch; `onState` gets every status read. Returns the stop function. */
export function watchWarmup(api: WarmupApi, project: string, onState: (s: PrepState) => void): () => void {
  let idle = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let live = true;
  const step = async () => {
    timer = null;
    let r: Record<string, any> | null = null;
    try {
      r = await api.corvaneWarmupStatus(project);
    } catch {
      r = null;
    }
    if (!live) return;
    if (r) {
      const s: PrepState = {
        running: r.running === true,
        queued: Number(r.queued) || 0,
        done: Number(r.done) || 0,
        total: Number(r.total) || 0,
        deferred_reason: typeof r.deferred_reason === 'string' ? r.deferred_reason : null,
        deferred_until: typeof r.deferred_until === 'number' ? r.deferred_until : null,
      };
      onState(s);
      if (s.deferred_reason) {
        idle = 0;
        await api.corvaneAudioWarmup(project).catch(() => undefined);
      } else if (!s.running && s.queued === 0) {
        if (++idle >= 2) return;
      } else idle = 0;
    }
    if (live) timer = setTimeout(() => void step(), PREP_WATCH_MS);
  };
  void step();
  return () => {
    live = false;
    if (timer) clearTimeout(timer);
  };
}
