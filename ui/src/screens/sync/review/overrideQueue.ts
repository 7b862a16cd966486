// The override queue: one sender per (project, device, clip). While a request is in flight a
// new value waits, a newer one replaces it (the replaced call resolves unsent), and an answer
// counts only for the latest value. It lives outside the dialog, so a nudge waiting when the
// dialog closes is still sent.

export type Outcome<R> = { sent: false } | { sent: true; latest: boolean; value: R } | { sent: true; latest: boolean; error: unknown };

interface Waiting<R> {
  run: () => Promise<R>;
  resolve: (o: Outcome<R>) => void;
}

export class OverrideQueue<R = unknown> {
  private inFlight = false;
  private waiting: Waiting<R> | null = null;
  private generation = 0;

  /** Queues a request; resolves with its answer, or unsent when a newer one replaced it. */
  push(run: () => Promise<R>): Promise<Outcome<R>> {
    const gen = ++this.generation;
    return new Promise<Outcome<R>>((resolve) => {
      const item: Waiting<R> = {
        run,
        resolve: (o) => resolve(o.sent ? { ...o, latest: gen === this.generation } : o),
      };
      if (this.inFlight) {
        this.waiting?.resolve({ sent: false });
        this.waiting = item;
      } else this.fire(item);
    });
  }

  /** Drops the waiting value (a reset is coming). */
  cancelWaiting(): void {
    this.waiting?.resolve({ sent: false });
    this.waiting = null;
  }

  private fire(item: Waiting<R>): void {
    this.inFlight = true;
    item.run().then(
      (value) => this.done(item, { sent: true, latest: true, value }),
      (error) => this.done(item, { sent: true, latest: true, error }),
    );
  }

  private done(item: Waiting<R>, o: Outcome<R>): void {
    this.inFlight = false;
    item.resolve(o);
    const next = this.waiting;
    this.waiting = null;
    if (next) this.fire(next);
  }
}

const queues = new Map<string, OverrideQueue<any>>();

export function overrideQueue<R>(project: string, device: string, clip: string): OverrideQueue<R> {
  const key = JSON.stringify([project, device, clip]);
  let q = queues.get(key);
  if (!q) queues.set(key, (q = new OverrideQueue<R>()));
  return q;
}

/** Whether a record of the answer is the reviewed clip: same clip name, device id equal up to the first "__". */
export function isSameClip(record: { clip_name?: unknown; device_id?: unknown }, clip: { clip_name?: unknown; device_id?: unknown }): boolean {
  const base = (d: unknown) => String(d ?? '').split('__')[0];
  return record.clip_name === clip.clip_name && base(record.device_id) === base(clip.device_id);
}
