// A measure job (Auto mix, Normalize levels, Reset mix): started after the pending saves,
// polled every 300 ms, given up after 20 failures in a row or a 404/410.
import { HttpError } from '../../../../api/http';
import { errorText } from '../../../../api/errors';
import type { Reply } from '../../../../api/client';

export type MeasureKind = 'auto' | 'normalize' | 'reset';
export const POLL_MS = 300;
export const MAX_FAILURES = 20;
export const LOST = 'Lost contact with the mix job. Try again.';
export const ACTION: Record<MeasureKind, string> = { auto: 'Auto mix', normalize: 'Normalize levels', reset: 'Reset mix' };
export const START_FAILED: Record<MeasureKind, string> = {
  auto: 'Auto mix failed to start. Try again.',
  normalize: 'Normalize levels failed to start. Try again.',
  reset: 'Reset mix failed. Try again.',
};

export interface MeasureView {
  running: boolean;
  kind: MeasureKind | null;
  header: string | null;
  progress: number;
  cancelling: boolean;
  error: string | null;
}

/** "Measuring <device> · <i>/<n>" with one worker, else "Measuring <i> of <n> · <device>". */
export function measureHeader(s: Reply): string | null {
  const device = s.device ?? s.current_device;
  const i = s.i ?? s.index;
  const n = s.n ?? s.total;
  if (device == null || i == null || n == null) return null;
  return (s.workers ?? 1) <= 1 ? `Measuring ${device} · ${i}/${n}` : `Measuring ${i} of ${n} · ${device}`;
}

export interface MeasureApi {
  start(kind: MeasureKind): Promise<Reply>;
  status(jobId: string): Promise<Reply>;
  cancel(jobId: string): Promise<unknown>;
}

export class MeasureJob {
  view: MeasureView = { running: false, kind: null, header: null, progress: 0, cancelling: false, error: null };
  private jobId: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private listeners = new Set<() => void>();

  constructor(
    private api: MeasureApi,
    private onDone: (kind: MeasureKind, result: Reply) => void,
  ) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  get = () => this.view;

  private set(p: Partial<MeasureView>) {
    this.view = { ...this.view, ...p };
    for (const l of [...this.listeners]) l();
  }

  /** Starts a job (the caller flushed the saves first). */
  async start(kind: MeasureKind): Promise<void> {
    this.set({ running: true, kind, header: null, progress: 0, cancelling: false, error: null });
    try {
      const r = await this.api.start(kind);
      this.adopt(String(r.job_id), kind);
    } catch (e) {
      this.set({ running: false, error: errorText(e, START_FAILED[kind]) });
    }
  }

  /** Follows a job already running (picked up on opening). */
  adopt(jobId: string, kind: MeasureKind): void {
    this.jobId = jobId;
    this.failures = 0;
    this.set({ running: true, kind });
    this.poll();
  }

  private poll(): void {
    this.timer = setTimeout(() => void this.read(), POLL_MS);
  }

  private async read(): Promise<void> {
    const id = this.jobId;
    const kind = this.view.kind ?? 'auto';
    if (!id) return;
    let s: Reply;
    try {
      s = await this.api.status(id);
      this.failures = 0;
    } catch (e) {
      this.failures++;
      if ((e instanceof HttpError && (e.status === 404 || e.status === 410)) || this.failures >= MAX_FAILURES) {
        this.jobId = null;
        this.set({ running: false, error: LOST });
        return;
      }
      this.poll();
      return;
    }
    const state = s.state ?? s.status;
    if (state === 'done' || state === 'completed') {
      this.jobId = null;
      this.set({ running: false, header: null, cancelling: false });
      if (s.result) this.onDone(kind, s.result);
      return;
    }
    if (state === 'failed' || state === 'error' || state === 'cancelled') {
      this.jobId = null;
      this.set({ running: false, cancelling: false, error: state === 'cancelled' ? null : (s.error ?? `${ACTION[kind]} failed. Try again.`) });
      return;
    }
    const total = Number(s.total_s) || 0;
    this.set({ header: measureHeader(s), progress: total > 0 ? Math.min(1, (Number(s.done_s) || 0) / total) : 0 });
    this.poll();
  }

  /** The action stopped before it started (its saves failed). */
  fail(text: string): void {
    this.set({ running: false, error: text });
  }

  cancel(): void {
    if (!this.jobId) return;
    this.set({ cancelling: true });
    void this.api.cancel(this.jobId).catch(() => {});
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.jobId = null;
    this.listeners.clear();
  }
}
