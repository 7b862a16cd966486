// The only code that reaches the desktop program. The desktop window installs one global,
// `__QUARN_HOST__`, before any page script runs; in a plain browser it is absent and the
// interface runs in browser mode (HTTP pickers, simulated engine).

export type Unlisten = () => void;

export interface QuarnHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  channel(id: number, onmessage: (message: unknown) => void): void;
}

declare global {
  interface Window {
    __QUARN_HOST__?: QuarnHost;
    /** In a plain browser, the backend's address and key, set by the page that serves the bundle. */
    __QUARN_API_BASE__?: string;
    __QUARN_API_KEY__?: string;
  }
}

function host(): QuarnHost | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUARN_HOST__;
}

export function isDesktop(): boolean {
  return host() !== undefined;
}

export class DesktopUnavailableError extends Error {
  constructor(cmd: string) {
    super(`desktop command "${cmd}" needs the desktop program`);
    this.name = 'DesktopUnavailableError';
  }
}

/** Calls a desktop command; the host rejects with the error text, which becomes an Error. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) throw new DesktopUnavailableError(cmd);
  try {
    return (await h.invoke(cmd, args)) as T;
  } catch (e) {
    throw typeof e === 'string' ? new Error(e) : e;
  }
}

let nextChannelId = 1;

/** A page-made message channel; passed inside `invoke` arguments it travels as its id. */
export class Channel<T = unknown> {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void = () => {};
  constructor() {
    host()?.channel(this.id, (m) => this.onmessage(m as T));
  }
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/** Listens to an application event; the returned function stops listening. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const h = host();
  if (!h) return () => {};
  return await h.listen(event, (p) => handler(p as T));
}

/**
 * While a handler is registered the window's close button becomes the event
 * "quarn://close-requested"; the page ends the program with `quit_confirmed`.
 */
export function onCloseRequested(handler: () => void): Promise<Unlisten> {
  return listen('quarn://close-requested', () => handler());
}

/** Framework commands go through the host's permission list as "plugin:<group>|<command>". */
export function plugin<T = unknown>(group: string, command: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(`plugin:${group}|${command}`, args);
}
