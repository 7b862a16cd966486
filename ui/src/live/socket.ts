// The live WebSocket: one connection while the frame is mounted, retried with a capped
// back-off after every close that the frame did not ask for.
import type { BackendSocket } from '../api/backend';

export const RETRY_BASE_MS = 500;
export const RETRY_CAP_MS = 5_000;

/** The wait before retry n (0 for the first retry since the last successful open). */
export function retryDelay(n: number): number {
  return Math.min(RETRY_BASE_MS * 2 ** n, RETRY_CAP_MS);
}

/** A socket as the backend's way gives it (tests give their own). */
export type SocketLike = BackendSocket;

export interface LiveSocketDeps {
  url: string;
  open(url: string): SocketLike;
  onMessage(message: Record<string, unknown>): void;
  onConnected?(connected: boolean): void;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (t: unknown) => void;
}

export class LiveSocket {
  private socket: SocketLike | null = null;
  private timer: unknown = null;
  private attempts = 0;
  private stopped = true;
  connected = false;

  constructor(private deps: LiveSocketDeps) {}

  /** Opens the connection; calling it again while running does nothing. */
  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.attempts = 0;
    this.connect();
  }

  /** Closes for good: the close that follows schedules nothing. */
  stop(): void {
    this.stopped = true;
    if (this.timer !== null) (this.deps.clearTimeout ?? clearTimeout)(this.timer as never);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = s.onerror = s.onmessage = s.onopen = null;
      s.close();
    }
    this.setConnected(false);
  }

  private setConnected(c: boolean): void {
    if (c === this.connected) return;
    this.connected = c;
    this.deps.onConnected?.(c);
  }

  private connect(): void {
    let s: SocketLike;
    try {
      s = this.deps.open(this.deps.url);
    } catch {
      this.retry();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.attempts = 0;
      this.setConnected(true);
    };
    s.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m: unknown;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return; // not JSON: ignored
      }
      if (m && typeof m === 'object' && !Array.isArray(m)) this.deps.onMessage(m as Record<string, unknown>);
    };
    // an error closes the socket, which retries
    s.onerror = () => s.close();
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.setConnected(false);
      this.retry();
    };
  }

  private retry(): void {
    if (this.stopped) return;
    const wait = retryDelay(this.attempts++);
    this.timer = (this.deps.setTimeout ?? setTimeout)(() => {
      this.timer = null;
      if (!this.stopped) this.connect();
    }, wait);
  }
}
