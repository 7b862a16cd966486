// A small priority queue for heavy image requests: at most two run at once.

const LIMIT = 2;

interface Waiting {
  run: () => Promise<unknown>;
  priority: number;
  order: number;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  signal?: AbortSignal;
  onAbort?: () => void;
}

function aborted(): DOMException {
  return new DOMException('Aborted', 'AbortError');
}

export class RequestQueue {
  private waiting: Waiting[] = [];
  private running = 0;
  private order = 0;
  private scheduled = false;

  /** Queues `fn`; lower priorities start first, equal ones in arrival order. */
  enqueue<T>(fn: () => Promise<T>, opts: { priority?: number; signal?: AbortSignal } = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (opts.signal?.aborted) {
        reject(aborted());
        return;
      }
      const w: Waiting = {
        run: fn,
        priority: opts.priority ?? 0,
        order: this.order++,
        resolve: resolve as (v: unknown) => void,
        reject,
        signal: opts.signal,
      };
      if (w.signal) {
        w.onAbort = () => {
          const i = this.waiting.indexOf(w);
          if (i >= 0) {
            this.waiting.splice(i, 1);
            reject(aborted());
          }
        };
        w.signal.addEventListener('abort', w.onAbort, { once: true });
      }
      this.waiting.push(w);
      this.schedule();
    });
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      this.pump();
    });
  }

  private pump(): void {
    while (this.running < LIMIT && this.waiting.length > 0) {
      let best = 0;
      for (let i = 1; i < this.waiting.length; i++) {
        const a = this.waiting[i], b = this.waiting[best];
        if (a.priority < b.priority || (a.priority === b.priority && a.order < b.order)) best = i;
      }
      const w = this.waiting.splice(best, 1)[0];
      if (w.onAbort) w.signal!.removeEventListener('abort', w.onAbort);
      this.running++;
      const started = Promise.resolve().then(() => {
        if (w.signal?.aborted) throw aborted();
        return w.run();
      });
      started.then(w.resolve, w.reject).finally(() => {
        this.running--;
        this.schedule();
      });
    }
  }
}

/** The queue of the camera stills and preview-clip loads. */
export const imageQueue = new RequestQueue();
