// The page's one way to the network. Every request, WebSocket, event stream and element address
// that reaches the backend is made here and carries the run's key, so the backend can tell its
// own window from another process or a web page that reaches 127.0.0.1: fetches send it in the
// "X-Quarn-Key" header, WebSockets (which cannot send headers) as the subprotocol
// "quarn-key.<key>" beside "quarn", and the addresses of event streams and elements (which cannot
// either) as the query value "quarn_key".
//
// In the desktop program the address and the key come from the window, which gives them only
// while its own backend has not ended, the user's own program listens on its port and no other
// user's does. The page asks before every connection: a request, a WebSocket or an event stream
// leaves only on an answer to a check that began after the last connection failed, and is never
// given an answer kept from before (the backend may be gone and its port taken in between).
// Element addresses, which the browser opens on its own schedule, carry the address only from
// the last answer until a connection fails. Until the window gives the address nothing is sent.
// While nobody listens there yet the backend is still starting, and whoever asked is told so
// (`BackendStartingError`) and tries again on its own schedule; a refusal is kept for the frame
// to show, and so is the backend's end (`backendEnd`). In a plain browser the address comes from
// the globals the page that serves the bundle sets.
import { askBackendAddress } from '../desktop/backend';
import { isDesktop } from '../desktop/bridge';

export const KEY_HEADER = 'X-Quarn-Key';
export const KEY_PARAM = 'quarn_key';
/** The subprotocol the backend chooses; the key travels as a second one. */
export const SOCKET_PROTOCOL = 'quarn';
export const KEY_PROTOCOL = 'quarn-key.';
/** The wait before an event stream that broke is opened again (after a new check). */
export const STREAM_RETRY_MS = 1_000;
const NO_ADDRESS = "The desktop program gave no address for Ruxo's backend.";

export interface BackendAddress {
  /** "http://127.0.0.1:<port>", or "" for addresses relative to the page */
  base: string;
  /** "" when there is none (a page served without one) */
  key: string;
}

declare const madeHere: unique symbol;
/**
 * An address of the backend for an element or an event stream, made by `backendUrl` alone: an
 * address written by hand is a plain string, which no element of the page takes.
 */
export type BackendUrl = string & { readonly [madeHere]: true };

/** The address of a blob in the page's memory, for an element: it reaches nothing outside the page. */
export type ObjectUrl = string & { readonly [madeHere]: 'blob' };

/** An element's address for `blob` (released with URL.revokeObjectURL). */
export function objectUrl(blob: Blob): ObjectUrl {
  return URL.createObjectURL(blob) as ObjectUrl;
}

/** The address of a file bundled with the page (a sound), for an element: the page's own, never the backend's. */
export type BundledUrl = string & { readonly [madeHere]: 'bundle' };

/** A path of the page's own files, or data inlined: no host named, no scheme but data:, not the backend's API. */
const PAGE_FILE = /^(?:data:|(?![a-z][a-z\d+.-]*:|\/\/|\/?api(?:[/?#]|$)))/i;

/**
 * An element's address for a file the build bundles with the page, as importing it gives it (a
 * path of the page's own, or the file inlined as data). Any other address throws: the backend's
 * are made by `backendUrl`, and one naming a host is no file of the page.
 */
export function bundledUrl(address: string): BundledUrl {
  if (!PAGE_FILE.test(address)) throw new Error(`Not a file of the page: ${address}`);
  return address as BundledUrl;
}

/** Nobody listens on the backend's port yet: the backend is still starting, and nothing was sent. */
export class BackendStartingError extends Error {
  constructor() {
    super("Ruxo's backend is still starting.");
    this.name = 'BackendStartingError';
  }
}

/** The window refused the backend's address: the text says why (its port is held by another program). */
export class BackendRefusedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BackendRefusedError';
  }
}

/** What the frame shows in place of the program once the backend is over for this window. */
export interface BackendEnd {
  /** 'ended': the backend ended; 'refused': the window would not start it */
  kind: 'ended' | 'refused';
  /** the window's words */
  text: string;
  /** the backend's last lines of output, oldest first */
  lines: string[];
}

/** The backend has ended, or the window would not start it: nothing will reach its port again. */
export class BackendEndedError extends BackendRefusedError {
  constructor(readonly end: BackendEnd) {
    super(end.text);
    this.name = 'BackendEndedError';
  }
}

// What is granted holds for the window object it was granted in (tests replace it).
type Scope = object | undefined;
interface Held {
  scope: Scope;
  address: BackendAddress;
}
const scope = (): Scope => (typeof window === 'undefined' ? undefined : window);

/** Connections that failed so far: a check that began before the last of them allows nothing. */
let failures = 0;
/** The last address granted, for element addresses, until a connection fails or a refusal. */
let known: Held | null = null;
let asking: { scope: Scope; after: number; reply: Promise<BackendAddress> } | null = null;
let refusal: string | null = null;
let ended: { scope: Scope; end: BackendEnd } | null = null;
const refusalListeners = new Set<() => void>();

function setRefusal(text: string | null): void {
  if (text === refusal) return;
  refusal = text;
  for (const l of [...refusalListeners]) l();
}

function setEnd(e: BackendEnd): void {
  ended = { scope: scope(), end: e };
  for (const l of [...refusalListeners]) l();
}

/** Why the window refuses the backend's address now, or null. */
export function backendRefusal(): string | null {
  return refusal;
}

/** The backend's end as the window told it (it stays: a window's backend does not come back), or null. */
export function backendEnd(): BackendEnd | null {
  return ended && ended.scope === scope() ? ended.end : null;
}

/** Calls `listener` whenever the refusal or the end changes; returns the function that stops it. */
export function onBackendRefusal(listener: () => void): () => void {
  refusalListeners.add(listener);
  return () => refusalListeners.delete(listener);
}

function pageAddress(): BackendAddress {
  const w = typeof window === 'undefined' ? undefined : window;
  const base = w?.__QUARN_API_BASE__;
  const key = w?.__QUARN_API_KEY__;
  return { base: typeof base === 'string' ? base.replace(/\/+$/, '') : '', key: typeof key === 'string' ? key : '' };
}

/**
 * A connection failed: no check made before now allows another one, and element addresses are
 * taken back. The page asks at once as well, so that the frame follows what the window says of
 * the backend now (its end, another program on its port).
 */
function lost(): void {
  failures++;
  known = null;
  if (isDesktop()) backendAddress().catch(() => undefined);
}

const lines = (v: unknown): string[] => (Array.isArray(v) ? v.filter((l): l is string => typeof l === 'string') : []);

async function ask(s: Scope, after: number): Promise<BackendAddress> {
  const over = backendEnd();
  if (over) throw new BackendEndedError(over);
  let reply: unknown;
  try {
    reply = await askBackendAddress();
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    known = null;
    setRefusal(text || NO_ADDRESS);
    throw new BackendRefusedError(text || NO_ADDRESS);
  }
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  if (typeof r.ended === 'string' || typeof r.refused === 'string') {
    known = null;
    const e: BackendEnd = typeof r.ended === 'string' ? { kind: 'ended', text: r.ended, lines: lines(r.lines) } : { kind: 'refused', text: r.refused as string, lines: [] };
    setRefusal(null);
    setEnd(e);
    throw new BackendEndedError(e);
  }
  if (r.listening === false) {
    known = null;
    setRefusal(null);
    throw new BackendStartingError();
  }
  if (typeof r.base !== 'string' || !r.base || typeof r.key !== 'string') {
    known = null;
    setRefusal(NO_ADDRESS);
    throw new BackendRefusedError(NO_ADDRESS);
  }
  const address = { base: r.base.replace(/\/+$/, ''), key: r.key };
  setRefusal(null);
  // A connection that failed while this check was under way: its answer may be of before.
  if (failures !== after) return backendAddress();
  known = { scope: s, address };
  return address;
}

/**
 * The backend's address and key for one connection, from a check of the window's that began
 * after the last connection failed (one under way is shared, a finished one never reused).
 */
export function backendAddress(): Promise<BackendAddress> {
  if (!isDesktop()) return Promise.resolve(pageAddress());
  const s = scope();
  if (!asking || asking.scope !== s || asking.after !== failures) {
    const after = failures;
    const reply = ask(s, after).finally(() => {
      if (asking?.reply === reply) asking = null;
    });
    asking = { scope: s, after, reply };
  }
  return asking.reply;
}

function keyed(a: BackendAddress, path: string): string {
  if (!a.key) return a.base + path;
  return `${a.base}${path}${path.includes('?') ? '&' : '?'}${KEY_PARAM}=${encodeURIComponent(a.key)}`;
}

/**
 * The address of a backend path ("/api/…") for an element's source (image, audio, video) or an
 * event stream, with the key. Before the window has given an address it stays relative to the
 * page, which reaches no backend.
 */
export function backendUrl(path: string): BackendUrl {
  const a = isDesktop() ? (known && known.scope === scope() ? known.address : null) : pageAddress();
  return (a ? keyed(a, path) : path) as BackendUrl;
}

function withKey(init: RequestInit | undefined, key: string): RequestInit | undefined {
  if (!key) return init;
  const h = init?.headers;
  let headers: HeadersInit;
  if (h instanceof Headers) {
    headers = new Headers(h);
    headers.set(KEY_HEADER, key);
  } else if (Array.isArray(h)) {
    headers = [...h, [KEY_HEADER, key]];
  } else {
    headers = { ...h, [KEY_HEADER]: key };
  }
  return { ...init, headers };
}

function send(a: BackendAddress, path: string, init?: RequestInit): Promise<Response> {
  return fetch(a.base + path, withKey(init, a.key)).catch((e: unknown) => {
    lost();
    throw e;
  });
}

/**
 * Fetches a backend path ("/api/…") with the key, once the window's check allows it; rejects
 * with `BackendRefusedError` when it refuses (`BackendEndedError` once the backend has ended).
 */
export function backendFetch(path: string, init?: RequestInit): Promise<Response> {
  if (!isDesktop()) return send(pageAddress(), path, init);
  return backendAddress().then((a) => send(a, path, init));
}

/** An address that is not the backend's (another site, the page's own files): fetched as it is, never with the key. */
export function fetchElsewhere(url: string, init?: RequestInit): Promise<Response> {
  return fetch(url, init);
}

/** The socket address of a path: the base with "http" turned into "ws", or the page's own host. */
export function socketUrl(base: string, page: { protocol: string; host: string }, path = '/ws'): string {
  if (base) return base.replace(/^http/, 'ws') + path;
  return `${page.protocol === 'https:' ? 'wss:' : 'ws:'}//${page.host}${path}`;
}

export interface BackendSocket {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

class CheckedSocket implements BackendSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  private socket: WebSocket | null = null;
  private closed = false;

  constructor(path: string) {
    backendAddress().then(
      (a) => {
        if (this.closed) return;
        const ws = new WebSocket(socketUrl(a.base, window.location, path), a.key ? [SOCKET_PROTOCOL, KEY_PROTOCOL + a.key] : undefined);
        ws.onopen = (e) => this.onopen?.(e);
        ws.onmessage = (e) => this.onmessage?.(e);
        ws.onerror = (e) => {
          lost();
          this.onerror?.(e);
        };
        ws.onclose = (e) => {
          lost();
          this.onclose?.(e);
        };
        this.socket = ws;
      },
      () => {
        if (!this.closed) this.onerror?.({});
      },
    );
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.socket) this.socket.close();
    else queueMicrotask(() => this.onclose?.({}));
  }
}

/**
 * A WebSocket to a backend path, opened once the window's check allows it. A refusal arrives as an
 * error; closing it then arrives as a close, as a socket's would.
 */
export function backendSocket(path: string): BackendSocket {
  return new CheckedSocket(path);
}

export interface BackendStream {
  onopen: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  addEventListener(type: string, fn: (ev: MessageEvent) => void): void;
  close(): void;
}

/** EventSource.CLOSED: the answer was no event stream, and the browser would not try again. */
const SOURCE_CLOSED = 2;

class CheckedStream implements BackendStream {
  onopen: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  private listeners = new Map<string, Set<(ev: MessageEvent) => void>>();
  private source: EventSource | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(private readonly path: string) {
    this.open();
  }

  private relay = (ev: Event) => {
    for (const fn of [...(this.listeners.get(ev.type) ?? [])]) fn(ev as MessageEvent);
  };

  private open(): void {
    backendAddress().then(
      (a) => {
        if (this.closed) return;
        const es = new EventSource(keyed(a, this.path));
        es.onopen = (e) => this.onopen?.(e);
        es.onerror = (e) => this.failed(es, e);
        for (const type of this.listeners.keys()) es.addEventListener(type, this.relay);
        this.source = es;
      },
      (why: unknown) => this.failed(null, new Event('error'), why),
    );
  }

  // The browser would reconnect by itself, unchecked: the stream is opened again here instead,
  // after the address is checked once more.
  private failed(es: EventSource | null, ev: Event, why?: unknown): void {
    if (this.closed) return;
    if (es) lost();
    const over = es?.readyState === SOURCE_CLOSED || why instanceof BackendEndedError;
    es?.close();
    if (this.source === es) this.source = null;
    this.onerror?.(ev);
    if (this.closed || over) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.closed) this.open();
    }, STREAM_RETRY_MS);
  }

  addEventListener(type: string, fn: (ev: MessageEvent) => void): void {
    let fns = this.listeners.get(type);
    if (!fns) {
      this.listeners.set(type, (fns = new Set()));
      this.source?.addEventListener(type, this.relay);
    }
    fns.add(fn);
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.source?.close();
    this.source = null;
  }
}

/**
 * A server-sent event stream of a backend path, opened once the window's check allows it and,
 * after a break, opened again (with `onopen` again) once it is checked anew, as an EventSource
 * reconnects; never again once the backend has ended.
 */
export function backendStream(path: string): BackendStream {
  return new CheckedStream(path);
}
