// The toasts on screen: at most three that close by themselves, each for 6,000 ms from its
// arrival (held while hovered, restarted on leave); sticky ones stay until closed.
import type { Toast } from './toastTexts';

export const TOAST_MS = 6_000;
export const MAX_TRANSIENT = 3;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export class ToastStore {
  private toasts: Toast[] = [];
  private timers = new Map<string, unknown>();
  private listeners = new Set<() => void>();

  constructor(private readonly clock: Timers = realTimers) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  snapshot(): readonly Toast[] {
    return this.toasts;
  }

  private changed(): void {
    this.toasts = [...this.toasts];
    for (const l of this.listeners) l();
  }

  private arm(t: Toast): void {
    this.disarm(t.id);
    if (!t.sticky) this.timers.set(t.id, this.clock.set(() => this.close(t.id), TOAST_MS));
  }

  private disarm(id: string): void {
    if (this.timers.has(id)) this.clock.clear(this.timers.get(id));
    this.timers.delete(id);
  }

  push(t: Toast): void {
    const at = this.toasts.findIndex((x) => x.id === t.id);
    if (at >= 0) {
      // a repeated id replaces the toast where it stands
      this.toasts[at] = t;
    } else {
      const transient = this.toasts.filter((x) => !x.sticky);
      if (!t.sticky && transient.length >= MAX_TRANSIENT) {
        const oldest = transient[0].id;
        this.disarm(oldest);
        this.toasts = this.toasts.filter((x) => x.id !== oldest);
      }
      this.toasts.push(t);
    }
    this.arm(t);
    this.changed();
  }

  close(id: string): void {
    this.disarm(id);
    if (!this.toasts.some((x) => x.id === id)) return;
    this.toasts = this.toasts.filter((x) => x.id !== id);
    this.changed();
  }

  /** The pointer is over the toast: it stays. */
  hold(id: string): void {
    this.disarm(id);
  }

  /** The pointer left: a full 6,000 ms again. */
  release(id: string): void {
    const t = this.toasts.find((x) => x.id === id);
    if (t) this.arm(t);
  }

  dispose(): void {
    for (const id of [...this.timers.keys()]) this.disarm(id);
  }
}
