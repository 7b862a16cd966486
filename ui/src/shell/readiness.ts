// Backend readiness: the start screen polls the project list until the backend answers.
import { ApiNetworkError } from '../api/http';

export const FIRST_CADENCE_MS = 1_000;
export const LATE_CADENCE_MS = 5_000;
export const UNREACHABLE_AFTER_MS = 120_000;
/** A try that never answers would stop the cadence; it is aborted and counted as a network failure. */
export const TRY_LIMIT_MS = 15_000;

export interface ReadinessState {
  ready: boolean;
  unreachable: boolean;
}

export interface ReadinessDeps<T> {
  list(signal: AbortSignal): Promise<T>;
  now(): number;
  onReply(reply: T): void;
  /** An HTTP error reply: the backend is up, but the list failed. */
  onError?(e: unknown): void;
}

type Listener = (s: ReadinessState) => void;

export class Readiness<T> {
  private state: ReadinessState = { ready: false, unreachable: false };
  private listeners = new Set<Listener>();
  private firstTry = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private attempt = 0;
  private stopped = false;

  constructor(private deps: ReadinessDeps<T>) {}

  snapshot(): ReadinessState {
    return this.state;
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Starts polling at once; Retry calls it again, which restarts the cadence and the count. */
  start(): void {
    this.stopped = false;
    clearTimeout(this.timer);
    this.attempt++;
    this.firstTry = this.deps.now();
    if (this.state.unreachable) this.set({ ...this.state, unreachable: false });
    void this.tryOnce(this.attempt);
  }

  stop(): void {
    this.stopped = true;
    this.attempt++;
    clearTimeout(this.timer);
  }

  private set(s: ReadinessState): void {
    this.state = s;
    for (const l of this.listeners) l(s);
  }

  private async tryOnce(attempt: number): Promise<void> {
    const ac = new AbortController();
    const limit = setTimeout(() => ac.abort(), TRY_LIMIT_MS);
    let networkFailure = false;
    let failed: { e: unknown } | null = null;
    try {
      const reply = await this.deps.list(ac.signal);
      if (attempt !== this.attempt) return;
      this.deps.onReply(reply);
    } catch (e) {
      networkFailure = e instanceof ApiNetworkError || (e instanceof DOMException && e.name === 'AbortError');
      failed = { e };
    } finally {
      clearTimeout(limit);
    }
    if (attempt !== this.attempt || this.stopped) return;
    if (!networkFailure) {
      if (failed) this.deps.onError?.(failed.e);
      // any HTTP reply, error or not, means the backend is up
      this.set({ ready: true, unreachable: false });
      return;
    }
    const elapsed = this.deps.now() - this.firstTry;
    if (elapsed >= UNREACHABLE_AFTER_MS && !this.state.unreachable) this.set({ ...this.state, unreachable: true });
    const wait = elapsed < UNREACHABLE_AFTER_MS ? FIRST_CADENCE_MS : LATE_CADENCE_MS;
    this.timer = setTimeout(() => void this.tryOnce(attempt), wait);
  }
}
