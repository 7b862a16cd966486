// The media panel's reader: the sources at once and 2,000 ms after each answer while the panel
// is open. One read at a time; a reload asked during a read runs right after it; a stopped
// poller drops the answers still on their way and aborts their requests.
import type { Timers } from '../toastStore';

export const MEDIA_POLL_MS = 2_000;

export type Read<T> = (signal: AbortSignal) => Promise<T>;

export interface PollerView<T> {
  data: T | null;
  error: unknown;
  /** true until the first answer (or failure) */
  loading: boolean;
}

const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export class SourcesPoller<T> {
  private view: PollerView<T> = { data: null, error: null, loading: true };
  private listeners = new Set<() => void>();
  private timer: unknown = null;
  private inFlight: AbortController | null = null;
  private again = false;
  private stopped = true;

  constructor(
    private readonly read: Read<T>,
    private readonly timers: Timers = realTimers,
    private readonly everyMs = MEDIA_POLL_MS,
  ) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  snapshot(): PollerView<T> {
    return this.view;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.tick();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.inFlight?.abort();
    this.inFlight = null;
    this.again = false;
  }

  /** Reads now (or right after the read under way). */
  reload(): void {
    if (this.stopped) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.tick();
  }

  private tick(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const ctl = new AbortController();
    this.inFlight = ctl;
    const settle = (patch: Partial<PollerView<T>>) => {
      // a stopped poller, or a read that a newer one replaced, says nothing any more
      if (this.stopped || this.inFlight !== ctl) return;
      this.inFlight = null;
      this.view = { ...this.view, ...patch, loading: false };
      this.listeners.forEach((l) => l());
      if (this.again) {
        this.again = false;
        this.tick();
      } else this.timer = this.timers.set(() => this.tick(), this.everyMs);
    };
    let p: Promise<T>;
    try {
      p = this.read(ctl.signal);
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      (data) => settle({ data, error: null }),
      (error) => settle({ error }),
    );
  }
}
