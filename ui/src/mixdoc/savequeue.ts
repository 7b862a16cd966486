// Saving mix documents: edits show at once and are PUT 500 ms after the last change (at once
// for structural actions); one PUT per project in flight, the newest pending document next; a
// failure keeps it pending. The queues live outside React so the quit flush reaches them.
import { ApiNetworkError, HttpError } from '../api/http';
import { backendFetch } from '../api/backend';
import { apiPath } from '../api/http';
import { putMix, type Reply } from '../api/client';
import { registerMixFlusher } from '../shell/mixFlush';

export const SAVE_DELAY_MS = 500;
export const LEAVE_RETRY_MS = 3_000;
export const LEAVE_RETRY_GAP_MS = 100;
export const KEEPALIVE_LIMIT_BYTES = 60 * 1024;

export interface SaveKeyParts {
  name: string;
  project_id?: unknown;
  qn_path?: unknown;
  volume_uuid?: unknown;
}

/** The project's key: its id, file and volume when known, else its name. */
export function saveKey(p: SaveKeyParts): string {
  if (p.project_id != null || p.qn_path != null || p.volume_uuid != null) return JSON.stringify([p.project_id ?? null, p.qn_path ?? null, p.volume_uuid ?? null]);
  return JSON.stringify([p.name]);
}

export interface SaveDeps {
  put(project: string, document: Reply): Promise<unknown>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  now(): number;
}

const pageDeps: SaveDeps = {
  put: (p, d) => putMix(p, d),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

type Waiter = { ok: () => void; fail: (e: unknown) => void };

/** One project's queue. */
export class SaveQueue {
  pending: Reply | null = null;
  private timer: unknown = null;
  private inFlight: Promise<void> | null = null;
  /** The document of the PUT in flight, until it is answered. */
  private sending: Reply | null = null;
  lastError: unknown = null;
  private listeners = new Set<() => void>();
  private waiters: Waiter[] = [];

  constructor(
    public project: string,
    readonly key: string,
    private deps: SaveDeps = pageDeps,
  ) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }

  busy(): boolean {
    return this.pending !== null || this.inFlight !== null;
  }

  /** A changed document: saved 500 ms after the last change, or at once when structural. */
  change(document: Reply, structural = false): void {
    this.pending = document;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    if (structural) this.kick();
    else this.timer = this.deps.setTimeout(() => ((this.timer = null), this.kick()), SAVE_DELAY_MS);
    this.tell();
  }

  private kick(): void {
    if (this.inFlight || this.pending === null) return;
    const doc = this.pending;
    this.pending = null;
    this.sending = doc;
    this.inFlight = this.deps.put(this.project, doc).then(
      () => {
        this.lastError = null;
      },
      (e) => {
        this.lastError = e;
        // the newest document stays pending: an edit made meanwhile wins over the failed one
        if (this.pending === null) this.pending = doc;
      },
    );
    void this.inFlight.then(() => {
      this.inFlight = null;
      this.sending = null;
      const failed = this.lastError !== null;
      if (!failed && this.pending !== null && this.timer === null) this.kick();
      else this.settle();
      this.tell();
    });
  }

  private settle(): void {
    if (this.inFlight || this.timer !== null) return;
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) {
      if (this.pending === null && this.lastError === null) w.ok();
      else w.fail(this.lastError ?? new Error('Mix changes could not be saved.'));
    }
  }

  /** Sends what is pending now and waits; rejects with the save's error when it stays unsaved. */
  flush(): Promise<void> {
    if (this.timer !== null) {
      this.deps.clearTimeout(this.timer);
      this.timer = null;
    }
    if (!this.busy()) return Promise.resolve();
    const done = new Promise<void>((ok, fail) => this.waiters.push({ ok, fail }));
    this.lastError = null;
    this.kick();
    return done;
  }

  /** The view goes away: flush, retrying network errors and 502/503/504 for up to 3 s, 100 ms apart. */
  async flushLeaving(): Promise<boolean> {
    const start = this.deps.now();
    for (;;) {
      try {
        await this.flush();
        return true;
      } catch (e) {
        const retry = e instanceof ApiNetworkError || (e instanceof HttpError && [502, 503, 504].includes(e.status));
        if (!retry || this.deps.now() - start + LEAVE_RETRY_GAP_MS > LEAVE_RETRY_MS) return false;
        await new Promise((r) => this.deps.setTimeout(() => r(undefined), LEAVE_RETRY_GAP_MS));
      }
    }
  }

  /**
   * Page hide: a pending document under 60 KB goes out once with keepalive; larger ones stay
   * pending. So does one whose PUT is still unanswered (the page may go before that PUT has left):
   * the whole document again, which a PUT that did arrive leaves as it is.
   */
  keepalive(send: (path: string, body: string) => void): boolean {
    const doc = this.pending ?? this.sending;
    if (doc === null) return false;
    const body = JSON.stringify({ document: doc });
    if (new TextEncoder().encode(body).length >= KEEPALIVE_LIMIT_BYTES) return false;
    send(apiPath(['projects', this.project, 'mix']), body);
    return true;
  }
}

const queues = new Map<string, SaveQueue>();

/** The queue of a project key (made on first use). */
export function saveQueue(parts: SaveKeyParts, deps?: SaveDeps): SaveQueue {
  const key = saveKey(parts);
  let q = queues.get(key);
  if (!q) queues.set(key, (q = new SaveQueue(parts.name, key, deps)));
  q.project = parts.name;
  return q;
}

/** Project instances other than `key` that still hold unsaved documents (sent as `previous_instances`). */
export function pendingInstances(key: string): unknown[] {
  return [...queues.values()].filter((q) => q.key !== key && q.pending !== null).map((q) => q.pending!.project_instance ?? null);
}

/** The answer named continued instances: their pending documents become the current key's. */
export function mergeContinued(into: SaveQueue, continued: unknown[]): void {
  const wanted = new Set(continued.map((c) => JSON.stringify(c)));
  for (const q of queues.values()) {
    if (q === into || q.pending === null || !wanted.has(JSON.stringify(q.pending.project_instance ?? null))) continue;
    const doc = { ...q.pending, project_instance: into.pending?.project_instance ?? q.pending.project_instance };
    q.pending = null;
    into.change(doc);
  }
}

/** Every queue, flushed (the quit flush). */
export function flushAll(): Promise<unknown> {
  return Promise.allSettled([...queues.values()].map((q) => q.flushLeaving()));
}

export function forgetQueues(): void {
  queues.clear();
}

registerMixFlusher(flushAll);

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('pagehide', () => {
    for (const q of queues.values()) {
      q.keepalive((path, body) => {
        void backendFetch(path, { method: 'PUT', keepalive: true, headers: { 'Content-Type': 'application/json' }, body }).catch(() => {});
      });
    }
  });
}
