// The run's server-sent event stream: named events with JSON data, dropped when they do not
// parse or name another run; the three final events close it.
import { apiPath } from '../../../api/http';

export interface EventSourceLike {
  addEventListener(type: string, fn: (e: { data?: unknown }) => void): void;
  close(): void;
}

export const RUN_EVENTS = ['run_started', 'phase_progress', 'clip_progress', 'placement_snapshot', 'run_complete', 'run_error', 'run_cancelled'] as const;
export type RunEventType = (typeof RUN_EVENTS)[number];
const FINAL: ReadonlySet<string> = new Set(['run_complete', 'run_error', 'run_cancelled']);

/** The stream's path; the project name is percent-encoded like every other path. */
export const runStreamPath = (project: string, runId: string) => apiPath(['projects', project, 'corvane', 'stream'], { run_id: runId });

/** Follows one run; returns the function that closes the stream. */
export function followRun(
  source: EventSourceLike,
  runId: string,
  onEvent: (type: RunEventType, data: Record<string, any>) => void,
): () => void {
  let open = true;
  const close = () => {
    if (open) {
      open = false;
      source.close();
    }
  };
  for (const type of RUN_EVENTS) {
    source.addEventListener(type, (e) => {
      if (!open) return;
      let data: unknown;
      try {
        data = JSON.parse(String(e.data));
      } catch {
        return;
      }
      if (!data || typeof data !== 'object') return;
      const d = data as Record<string, any>;
      if (d.run_id !== undefined && d.run_id !== null && d.run_id !== runId) return;
      if (FINAL.has(type)) close();
      onEvent(type, d);
    });
  }
  return close;
}
