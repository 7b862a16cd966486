// The music-removal slider's requests: sent 120 ms after the last move, one per sample in
// flight (a move meanwhile sends the newest amount once it settles), an answer applied only
// while its amount is still the latest. Failures re-read the library, once per burst.

export const AMOUNT_DELAY_MS = 120;
export const REREAD_COALESCE_MS = 500;

export interface AmountQueueDeps<R> {
  send(id: string, amount: number): Promise<R>;
  /** the answer for the amount the slider still shows */
  apply(id: string, answer: R): void;
  /** reads the library again */
  reread(): void;
}

interface Entry {
  latest: number;
  timer: ReturnType<typeof setTimeout> | null;
  inFlight: number | null;
  /** the latest amount waits for the request in flight */
  waiting: boolean;
}

export class MusicRemovalQueue<R> {
  private entries = new Map<string, Entry>();
  private rereadTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(private deps: AmountQueueDeps<R>) {}

  /** The slider of sample `id` moved to `amount`. */
  set(id: string, amount: number): void {
    if (this.disposed) return;
    const e = this.entries.get(id) ?? { latest: amount, timer: null, inFlight: null, waiting: false };
    this.entries.set(id, e);
    e.latest = amount;
    if (e.timer) clearTimeout(e.timer);
    e.timer = setTimeout(() => {
      e.timer = null;
      if (e.inFlight !== null) e.waiting = true;
      else this.send(id, e);
    }, AMOUNT_DELAY_MS);
  }

  private send(id: string, e: Entry): void {
    const amount = e.latest;
    e.inFlight = amount;
    e.waiting = false;
    this.deps.send(id, amount).then(
      (answer) => {
        if (!this.disposed && e.latest === amount) this.deps.apply(id, answer);
      },
      () => this.failed(),
    ).finally(() => {
      e.inFlight = null;
      if (this.disposed) return;
      if (e.waiting) this.send(id, e);
      else if (!e.timer) this.entries.delete(id);
    });
  }

  private failed(): void {
    if (this.disposed || this.rereadTimer) return;
    this.rereadTimer = setTimeout(() => {
      this.rereadTimer = null;
      this.deps.reread();
    }, REREAD_COALESCE_MS);
  }

  /** Drops what waits; answers still coming are ignored. */
  dispose(): void {
    this.disposed = true;
    for (const e of this.entries.values()) if (e.timer) clearTimeout(e.timer);
    if (this.rereadTimer) clearTimeout(this.rereadTimer);
    this.entries.clear();
  }
}
