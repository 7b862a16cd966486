// The page's one way to the network. Every request, WebSocket, event stream and element address
// that reaches the backend is made here. The run's key never leaves the page: each connection
// carries a fresh nonce and the page's credential, a keyed digest of that nonce
// (HMAC-SHA256 of "quarn-page:<nonce>" under the key) — requests in the "X-Quarn-Auth" header as
// "<nonce>.<credential>", WebSockets (which cannot send headers) as the subprotocol
// "quarn-auth.<nonce>.<credential>" beside "quarn", event streams and elements (which cannot
// either) as the query value "quarn_auth" — and the backend answers only a valid one. The backend
// proves it holds the key in turn, with the digest of "quarn-backend:<nonce>": the "X-Quarn-Proof"
// header of every answer, the first event ("quarn-proof") of an event stream and the first
// message of a WebSocket ({"quarn_proof": …}). The page reads no answer, event or message before
// its proof is checked; one without it is another program's, and the connection counts as failed.
//
// In the desktop program the address and the key come from the window, which gives them only
// while its own backend has not ended, the user's own program listens on its port and no other
// user's would take the page's connections. The page asks before every connection: a request, a
// WebSocket or an event stream leaves only on an answer to a check that began after the last
// connection failed, and is never given an answer kept from before (the backend may be gone and
// its port taken in between); each check ends with a challenge that the listener must answer
// with the proof ("GET /quarn/proof?nonce=…", which carries nothing else) before anything else is
// sent to it. Element addresses, which the browser opens on its own schedule, carry a credential
// only from the last check until a connection fails. Until the window gives the address nothing
// is sent. While nobody listens there yet the backend is still starting, and whoever asked is told
// so (`BackendStartingError`) and tries again on its own schedule; a refusal is kept for the frame
// to show, and so is the backend's end (`backendEnd`), which the window also tells the page the
// moment it knows: every connection is then closed, and what is under way is abandoned. In a
// plain browser the address comes from the globals the page that serves the bundle sets.
import { askBackendAddress } from '../desktop/backend';
import { isDesktop, listen } from '../desktop/bridge';
import { hex, hmacHex } from './mac';

export const AUTH_HEADER = 'X-Quarn-Auth';
export const AUTH_PARAM = 'quarn_auth';
/** The subprotocol the backend chooses; the credential travels as a second one. */
export const SOCKET_PROTOCOL = 'quarn';
export const AUTH_PROTOCOL = 'quarn-auth.';
export const PROOF_HEADER = 'X-Quarn-Proof';
/** The challenge of each check: answered with the proof of its nonce, and nothing else sent. */
export const PROOF_PATH = '/quarn/proof';
/** The event an event stream opens with, and the field of a WebSocket's first message. */
export const PROOF_EVENT = 'quarn-proof';
export const PROOF_FIELD = 'quarn_proof';
/** The window's word that its backend has ended ({ended, lines}). */
export const ENDED_EVENT = 'quarn://backend-ended';
/** The wait before an event stream that broke is opened again (after a new check). */
export const STREAM_RETRY_MS = 1_000;
const NO_ADDRESS = "The desktop program gave no address for Ruxo's backend.";
const NO_PROOF = "What answered on Ruxo's backend port did not prove that it is Ruxo's backend.";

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

/** What answers on the backend's port did not prove that it holds the run's key. */
export function unprovenText(base: string): string {
  return `The program at ${base.replace(/^https?:\/\//, '')}, Ruxo's backend port, did not prove that it is Ruxo's backend: Ruxo sends it nothing and shows nothing it sends.`;
}

// ---- credentials and proofs ----

/** One connection's credential: what it carries, and the proof the backend's answers must carry. */
export interface Credential {
  auth: string;
  proof: string;
}

function nonce(): string {
  return hex(crypto.getRandomValues(new Uint8Array(16)));
}

/** The proof of `nonce` under `key`: what only the backend of the run can answer. */
export function proofOf(key: string, n: string): string {
  return hmacHex(key, `quarn-backend:${n}`);
}

/** A fresh credential for one connection under `key`. */
export function credential(key: string): Credential {
  const n = nonce();
  return { auth: `${n}.${hmacHex(key, `quarn-page:${n}`)}`, proof: proofOf(key, n) };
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
/** What is open or under way towards the backend, closed the moment it ends. */
const open = new Set<{ close(): void }>();
/** The window for which the end's event is listened to. */
let listening: Scope = undefined;
/** The window's notices for the user, shown once each (a data folder it would not use). */
const notices = new Set<string>();
const noticeListeners = new Set<(text: string) => void>();

function setRefusal(text: string | null): void {
  if (text === refusal) return;
  refusal = text;
  for (const l of [...refusalListeners]) l();
}

function setEnd(e: BackendEnd): void {
  if (backendEnd()) return;
  ended = { scope: scope(), end: e };
  known = null;
  // Nothing more is read from, or sent to, what was the backend's port.
  for (const c of [...open]) c.close();
  open.clear();
  for (const l of [...refusalListeners]) l();
}

const lines = (v: unknown): string[] => (Array.isArray(v) ? v.filter((l): l is string => typeof l === 'string') : []);

/** The window's words of an end ({ended, lines} or {refused}), or null for any other answer. */
function endOf(r: Record<string, unknown>): BackendEnd | null {
  if (typeof r.ended === 'string') return { kind: 'ended', text: r.ended, lines: lines(r.lines) };
  if (typeof r.refused === 'string') return { kind: 'refused', text: r.refused, lines: [] };
  return null;
}

/** Listens, once per window, to the window's word that its backend has ended. */
function followEnd(): void {
  const s = scope();
  if (listening === s) return;
  listening = s;
  void listen<unknown>(ENDED_EVENT, (payload) => {
    const e = endOf((payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>);
    if (e && scope() === s) setEnd(e);
  }).catch(() => undefined);
}

function takeNotices(v: unknown): void {
  if (!Array.isArray(v)) return;
  for (const text of v) {
    if (typeof text !== 'string' || notices.has(text)) continue;
    notices.add(text);
    for (const l of [...noticeListeners]) l(text);
  }
}

/** Calls `listener` with each notice the window gives for the user; returns the function that stops it. */
export function onWindowNotice(listener: (text: string) => void): () => void {
  noticeListeners.add(listener);
  for (const text of notices) listener(text);
  return () => noticeListeners.delete(listener);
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
 * Whether the page is being left (reloaded, navigated away): the browser then breaks its
 * connections itself, which is no failure of the backend's, and a last save still goes where the
 * last check allowed. A leave that does not happen (a page that stays) is over a second later.
 */
let leaving = false;
if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('beforeunload', () => {
    leaving = true;
    setTimeout(() => (leaving = false), 1_000);
  });
  window.addEventListener('pageshow', () => (leaving = false));
}

/**
 * A connection failed: no check made before now allows another one, and element addresses are
 * taken back. The page asks at once as well, so that the frame follows what the window says of
 * the backend now (its end, another program on its port).
 */
function lost(): void {
  failed();
  if (isDesktop()) backendAddress().catch(() => undefined);
}

/** A check failed: no check made before now allows another connection, and nothing is asked at once. */
function failed(): void {
  if (leaving) return;
  failures++;
  known = null;
}


/**
 * The challenge that ends a check: the listener on `a`'s port answers with the proof of a fresh
 * nonce, and nothing else is sent to it. True when it proved that it holds the key; false when
 * it answered without; null when it did not answer.
 */
async function challenge(a: BackendAddress): Promise<boolean | null> {
  const n = nonce();
  const controller = new AbortController();
  const handle = { close: () => controller.abort() };
  open.add(handle);
  try {
    const r = await fetch(`${a.base}${PROOF_PATH}?nonce=${n}`, { signal: controller.signal, credentials: 'omit', cache: 'no-store' });
    const body: unknown = r.ok ? await r.json().catch(() => null) : null;
    const proof = body && typeof body === 'object' ? (body as Record<string, unknown>).proof : undefined;
    return typeof proof === 'string' && proof === proofOf(a.key, n);
  } catch {
    return null;
  } finally {
    open.delete(handle);
  }
}

async function ask(s: Scope, after: number): Promise<BackendAddress> {
  const over = backendEnd();
  if (over) throw new BackendEndedError(over);
  followEnd();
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
  takeNotices(r.notices);
  const end = endOf(r);
  if (end) {
    setRefusal(null);
    setEnd(end);
    throw new BackendEndedError(end);
  }
  if (r.listening === false) {
    known = null;
    setRefusal(null);
    throw new BackendStartingError();
  }
  if (typeof r.base !== 'string' || !r.base || typeof r.key !== 'string' || !r.key) {
    known = null;
    setRefusal(NO_ADDRESS);
    throw new BackendRefusedError(NO_ADDRESS);
  }
  const address = { base: r.base.replace(/\/+$/, ''), key: r.key };
  // A connection that failed while this check was under way: its answer may be of before.
  if (failures !== after) return backendAddress();
  // The listener proves that it is the backend before anything else goes to it.
  const proved = await challenge(address);
  const gone = backendEnd();
  if (gone) throw new BackendEndedError(gone);
  // (A failed challenge is asked again on the asker's own schedule, never at once.)
  if (proved === null) {
    // Nothing answered: the backend has just ended, or is not there yet.
    failed();
    throw new BackendStartingError();
  }
  if (!proved) {
    failed();
    setRefusal(unprovenText(address.base));
    throw new BackendRefusedError(unprovenText(address.base));
  }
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

/**
 * The credential element addresses carry: one for each key, so that an element's address stays
 * the same from one render to the next (the browser keeps what it loaded), and the key itself
 * never in it. It opens nothing but that run's backend, which ends with its key.
 */
const elementAuths = new Map<string, string>();
function elementAuth(key: string): string {
  let auth = elementAuths.get(key);
  if (auth === undefined) elementAuths.set(key, (auth = credential(key).auth));
  return auth;
}

function authed(a: BackendAddress, path: string): string {
  if (!a.key) return a.base + path;
  return `${a.base}${path}${path.includes('?') ? '&' : '?'}${AUTH_PARAM}=${encodeURIComponent(elementAuth(a.key))}`;
}

/**
 * The address of a backend path ("/api/…") for an element's source (image, audio, video), with
 * a credential. Before the window has given an address it stays relative to the page, which
 * reaches no backend.
 */
export function backendUrl(path: string): BackendUrl {
  const a = isDesktop() ? (known && known.scope === scope() ? known.address : null) : pageAddress();
  return (a ? authed(a, path) : path) as BackendUrl;
}

function withAuth(init: RequestInit | undefined, auth: string): RequestInit | undefined {
  const h = init?.headers;
  let headers: HeadersInit;
  if (h instanceof Headers) {
    headers = new Headers(h);
    headers.set(AUTH_HEADER, auth);
  } else if (Array.isArray(h)) {
    headers = [...h, [AUTH_HEADER, auth]];
  } else {
    headers = { ...h, [AUTH_HEADER]: auth };
  }
  return { ...init, headers };
}

/**
 * A signal that aborts with the caller's and with the backend's end. A keepalive request (one
 * that outlives the page) keeps the caller's own: a signal of the page's would end it with the page.
 */
function tracked(init: RequestInit | undefined): { init: RequestInit; done: () => void } {
  if (init?.keepalive) return { init, done: () => undefined };
  const controller = new AbortController();
  const outer = init?.signal;
  const abort = () => controller.abort(outer?.reason);
  if (outer?.aborted) abort();
  else outer?.addEventListener('abort', abort, { once: true });
  const handle = { close: () => controller.abort() };
  open.add(handle);
  return {
    init: { ...init, signal: controller.signal },
    done: () => {
      open.delete(handle);
      outer?.removeEventListener('abort', abort);
    },
  };
}

async function send(a: BackendAddress, path: string, init?: RequestInit): Promise<Response> {
  if (!a.key) return fetch(a.base + path, init);
  const c = credential(a.key);
  const t = tracked(withAuth(init, c.auth));
  try {
    let r: Response;
    try {
      r = await fetch(a.base + path, t.init);
    } catch (e) {
      // (a request its caller gave up is no failed connection)
      if (!init?.signal?.aborted) lost();
      throw e;
    }
    // An answer is read only once it proves that the backend wrote it.
    if (r.headers.get(PROOF_HEADER) !== c.proof) {
      void r.body?.cancel().catch(() => undefined);
      lost();
      throw new BackendRefusedError(unprovenText(a.base));
    }
    return r;
  } finally {
    t.done();
  }
}

/**
 * Fetches a backend path ("/api/…") with a credential, once the window's check allows it, and
 * gives the answer once it proves that the backend wrote it; rejects with `BackendRefusedError`
 * when the window refuses or the answer does not prove it (`BackendEndedError` once the backend
 * has ended).
 */
export function backendFetch(path: string, init?: RequestInit): Promise<Response> {
  if (!isDesktop()) return send(pageAddress(), path, init);
  // A request that must leave before the page goes (keepalive) has no time for a check: it goes
  // where the last check allowed, while no connection has failed since, or nowhere.
  if (init?.keepalive) {
    const held = known && known.scope === scope() ? known : null;
    return held ? send(held.address, path, init) : Promise.reject(new BackendStartingError());
  }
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

/** The proof a WebSocket's first message carries ({"quarn_proof": …}), or null. */
function proofIn(data: unknown): string | null {
  if (typeof data !== 'string') return null;
  try {
    const v: unknown = JSON.parse(data);
    const p = v && typeof v === 'object' ? (v as Record<string, unknown>)[PROOF_FIELD] : null;
    return typeof p === 'string' ? p : null;
  } catch {
    return null;
  }
}

class CheckedSocket implements BackendSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  private socket: WebSocket | null = null;
  private closed = false;

  constructor(path: string) {
    open.add(this);
    backendAddress().then(
      (a) => {
        if (this.closed) return;
        const c = a.key ? credential(a.key) : null;
        const ws = new WebSocket(socketUrl(a.base, window.location, path), c ? [SOCKET_PROTOCOL, AUTH_PROTOCOL + c.auth] : undefined);
        // Open, for its user, once its first message proves that the backend holds the key;
        // nothing it says is read before.
        let proven = !c;
        let opened: unknown = null;
        ws.onopen = (e) => {
          if (proven) this.onopen?.(e);
          else opened = e;
        };
        ws.onmessage = (e) => {
          if (this.closed) return;
          if (proven) {
            this.onmessage?.(e);
          } else if (c && proofIn(e.data) === c.proof) {
            proven = true;
            this.onopen?.(opened ?? {});
          } else {
            // Another program's: closed unread, which counts as a failed connection.
            ws.onmessage = null;
            this.onerror?.(new BackendRefusedError(unprovenText(a.base)));
            ws.close();
          }
        };
        ws.onerror = (e) => {
          lost();
          this.onerror?.(e);
        };
        ws.onclose = (e) => {
          open.delete(this);
          lost();
          this.onclose?.(e);
        };
        this.socket = ws;
      },
      () => {
        open.delete(this);
        if (!this.closed) this.onerror?.({});
      },
    );
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    open.delete(this);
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
  /** Whether the open source's first event proved that the backend holds the key. */
  private proven = false;

  constructor(private readonly path: string) {
    open.add(this);
    this.open();
  }

  private relay = (ev: Event) => {
    if (!this.proven) {
      // An event before the proof: another program's, never read.
      if (this.source) this.failed(this.source, ev, new BackendRefusedError(NO_PROOF));
      return;
    }
    for (const fn of [...(this.listeners.get(ev.type) ?? [])]) fn(ev as MessageEvent);
  };

  private open(): void {
    backendAddress().then(
      (a) => {
        if (this.closed) return;
        const c = a.key ? credential(a.key) : null;
        const at = a.base + this.path;
        const es = new EventSource(c ? `${at}${at.includes('?') ? '&' : '?'}${AUTH_PARAM}=${encodeURIComponent(c.auth)}` : at);
        this.proven = !c;
        let opened: unknown = null;
        es.onopen = (e) => {
          if (this.proven) this.onopen?.(e);
          else opened = e;
        };
        es.onerror = (e) => this.failed(es, e);
        es.addEventListener(PROOF_EVENT, (ev: MessageEvent) => {
          if (this.proven || this.source !== es) return;
          if (c && ev.data === c.proof) {
            this.proven = true;
            this.onopen?.(opened ?? ev);
          } else {
            this.failed(es, ev, new BackendRefusedError(unprovenText(a.base)));
          }
        });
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
    this.proven = false;
    this.onerror?.(ev);
    if (this.closed || over) {
      open.delete(this);
      return;
    }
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
    open.delete(this);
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
