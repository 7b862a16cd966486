// The client log: page errors, unhandled rejections and console.error calls, sent to the
// backend. It never throws and never feeds itself: values JSON cannot write become text, and
// a failure while logging is not logged again.
import { backendFetch } from '../api/backend';
import { apiPath } from '../api/http';

export const LOG_WINDOW_MS = 60_000;
export const LOG_PER_WINDOW = 60;
export const LOG_MAX_CHARS = 2_000;

/** Cuts to `max` UTF-16 units without splitting a surrogate pair. */
export function cutText(s: string, max = LOG_MAX_CHARS): string {
  if (s.length <= max) return s;
  let end = max;
  const c = s.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return s.slice(0, end);
}

function errorText(e: Error): string {
  return e.stack && e.stack.includes(e.message) ? e.stack : `${e.message}${e.stack ? '\n' + e.stack : ''}`;
}

/** One console argument as text: errors as message and stack, strings as they are, others as JSON. */
export function argText(v: unknown): string {
  if (v instanceof Error) return errorText(v);
  if (typeof v === 'string') return v;
  try {
    const j = JSON.stringify(v);
    return j === undefined ? String(v) : j;
  } catch {
    try {
      return String(v);
    } catch {
      return Object.prototype.toString.call(v);
    }
  }
}

/** At most 60 messages per window; the window restarts once more than 60,000 ms passed since its start. */
export class LogLimiter {
  private start = -Infinity;
  private count = 0;
  allow(now: number): boolean {
    if (now - this.start > LOG_WINDOW_MS) {
      this.start = now;
      this.count = 0;
    }
    if (this.count >= LOG_PER_WINDOW) return false;
    this.count++;
    return true;
  }
}

export function logContext(): string {
  return document.body?.dataset.phase || location.hash || 'app';
}

export interface ClientLogDeps {
  now(): number;
  send(body: { level: string; message: string; context: string }): void;
  context(): string;
}

export function makeClientLog(deps: ClientLogDeps): (message: string) => void {
  const limiter = new LogLimiter();
  let inside = false;
  return (message: string) => {
    if (inside) return;
    inside = true;
    try {
      if (!limiter.allow(deps.now())) return;
      deps.send({ level: 'error', message: cutText(message), context: deps.context() });
    } catch {
      // logging must never fail the page
    } finally {
      inside = false;
    }
  };
}

let installed = false;

/** Installs the page-wide sources once. */
export function installClientLog(): void {
  if (installed) return;
  installed = true;
  const log = makeClientLog({
    now: () => Date.now(),
    context: logContext,
    send: (body) => {
      backendFetch(apiPath(['client-log']), {
        method: 'POST',
        keepalive: true,
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }).catch(() => {});
    },
  });
  window.addEventListener('error', (e) => {
    log(e.filename ? `${e.message} @${e.filename}:${e.lineno}` : String(e.message));
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    log('unhandledrejection: ' + (r instanceof Error ? errorText(r) : argText(r)));
  });
  const original = console.error.bind(console);
  console.error = (...args: unknown[]) => {
    original(...args);
    log(args.map(argText).join(' '));
  };
}
