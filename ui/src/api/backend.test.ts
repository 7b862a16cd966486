import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_CADENCE_MS, Readiness } from '../shell/readiness';
import { BackendEndedError, BackendRefusedError, BackendStartingError, ENDED_EVENT, PROOF_EVENT, STREAM_RETRY_MS, backendEnd, backendFetch, backendRefusal, backendSocket, backendStream, backendUrl, bundledUrl, onBackendRefusal, onWindowNotice, proofOf, unprovenText } from './backend';
import { request } from './http';
import { hmacHex } from './mac';

const BASE = 'http://127.0.0.1:41202';
const HELD = "127.0.0.1:41202, the port of Ruxo's backend, is held by another program, run by user nobody (uid 65534).";

class FakeSocket {
  static made: FakeSocket[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onmessage: ((e: unknown) => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols?: string[],
  ) {
    FakeSocket.made.push(this);
  }
  closed = false;
  close() {
    this.closed = true;
    this.onclose?.({});
  }
  /** The backend's side: the socket opens and its first message proves the key it holds. */
  accept(key = backendKey) {
    this.onopen?.({});
    this.onmessage?.({ data: JSON.stringify({ quarn_proof: proofOf(key, nonceOf(this.protocols?.[1]?.slice('quarn-auth.'.length))) }) });
  }
}

class FakeSource {
  static made: FakeSource[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  readyState = 0;
  private fns = new Map<string, ((e: Event) => void)[]>();
  constructor(readonly url: string) {
    FakeSource.made.push(this);
  }
  addEventListener(type: string, fn: (e: Event) => void) {
    this.fns.set(type, [...(this.fns.get(type) ?? []), fn]);
  }
  emit(type: string, data: string) {
    for (const fn of this.fns.get(type) ?? []) fn(Object.assign(new Event(type), { data }));
  }
  close() {
    this.readyState = 2;
  }
  /** The backend's side: the stream opens and its first event proves the key it holds. */
  accept(key = backendKey) {
    this.onopen?.({});
    this.emit(PROOF_EVENT, proofOf(key, nonceOf(new URL(this.url).searchParams.get('quarn_auth') ?? '')));
  }
}

/** The nonce of a credential "<nonce>.<digest>", once the digest is checked under the backend's key. */
function nonceOf(auth: string | undefined): string {
  const [nonce, digest] = (auth ?? '').split('.');
  expect(digest).toBe(hmacHex(backendKey, `quarn-page:${nonce}`));
  return nonce;
}

// The desktop window: `backend_address` answers from `answer` (a value, or an Error to refuse),
// once `gate` lets it; `events` is the order of asks, failures and connections.
let answer: { base: string; key: string; notices?: string[] } | { listening: false } | { ended: string; lines: string[] } | { refused: string } | Error;
const NOT_YET = { listening: false } as const;
let asked: number;
let fetched: { url: string; headers: Record<string, string> }[];
let fetchFails: boolean;
let gate: Promise<void>;
let events: string[];
/** The key of whatever listens on the backend's port: the run's, or another program's. */
let backendKey: string;
/** Whether the listener answers with proofs at all. */
let proves: boolean;
/** A request the listener holds until the test lets it answer. */
let holdFetch: Promise<void> | null;
/** The key the requests' answers are made with, when not the challenge's (the port taken between). */
let requestKey: string | null;
let windowEvents: Map<string, (payload: unknown) => void>;

beforeEach(() => {
  answer = { base: BASE, key: 'k1' };
  backendKey = 'k1';
  proves = true;
  holdFetch = null;
  requestKey = null;
  asked = 0;
  fetched = [];
  fetchFails = false;
  gate = Promise.resolve();
  events = [];
  windowEvents = new Map();
  FakeSocket.made = [];
  FakeSource.made = [];
  vi.stubGlobal('window', {
    location: { protocol: 'quarn:', host: 'localhost' },
    __QUARN_API_BASE__: 'http://127.0.0.1:9',
    __QUARN_HOST__: {
      invoke: async (cmd: string) => {
        if (cmd !== 'backend_address') throw new Error(`unexpected ${cmd}`);
        asked++;
        events.push('ask');
        await gate;
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
      listen: (event: string, handler: (payload: unknown) => void) => {
        windowEvents.set(event, handler);
        return () => windowEvents.delete(event);
      },
    },
  });
  // The listener on the port: it answers the challenge, and every request with a credential of
  // its key, with the proof of what it holds.
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const u = new URL(url);
    if (u.pathname === '/quarn/proof') {
      events.push('challenge');
      return new Response(JSON.stringify(proves ? { proof: proofOf(backendKey, u.searchParams.get('nonce') ?? '') } : { hello: 1 }));
    }
    const headers = Object.fromEntries(new Headers(init?.headers).entries());
    fetched.push({ url, headers });
    events.push(`fetch ${url.replace(BASE, '')}`);
    if (fetchFails) {
      events.push('fail');
      throw new TypeError('Failed to fetch');
    }
    if (holdFetch) {
      const signal = init?.signal;
      await new Promise<void>((ok, fail) => {
        holdFetch!.then(ok, fail);
        signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')));
      });
    }
    const key = requestKey ?? backendKey;
    const [nonce, digest] = (headers['x-quarn-auth'] ?? '').split('.');
    const valid = digest === hmacHex(key, `quarn-page:${nonce}`);
    return new Response('{}', { headers: proves && valid ? { 'X-Quarn-Proof': proofOf(key, nonce) } : {} });
  });
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('EventSource', FakeSource);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

/** Whether `auth` is a credential "<nonce>.<digest>" made with `key`. */
const madeWith = (auth: string | null | undefined, key = backendKey) => {
  const [nonce, digest] = (auth ?? '').split('.');
  return !!nonce && digest === hmacHex(key, `quarn-page:${nonce}`);
};
const authOf = (url: string) => new URL(url).searchParams.get('quarn_auth');

describe('the one way to the backend', () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ['a fetch sends a credential in its header', async () => {
      await backendFetch('/api/projects', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
      return fetched.map((f) => [f.url, f.headers['content-type'], madeWith(f.headers['x-quarn-auth'])]);
    }, [[`${BASE}/api/projects`, 'application/json', true]]],
    ['a WebSocket offers a credential as a subprotocol', async () => {
      backendSocket('/ws');
      await settle();
      return FakeSocket.made.map((s) => [s.url, s.protocols?.[0], madeWith(s.protocols?.[1]?.slice('quarn-auth.'.length))]);
    }, [['ws://127.0.0.1:41202/ws', 'quarn', true]]],
    ['an event stream has one in its address', async () => {
      backendStream('/api/jobs/events?all=1');
      await settle();
      return FakeSource.made.map((s) => [s.url.split('&quarn_auth=')[0], madeWith(authOf(s.url))]);
    }, [[`${BASE}/api/jobs/events?all=1`, true]]],
    ['an element address has one once the window gave it, the same from one render to the next', async () => {
      const before = backendUrl('/api/projects/S/cover');
      await backendFetch('/api/projects');
      const [a, b] = [backendUrl('/api/projects/S/cover'), backendUrl('/api/projects/S/cover')];
      return [before, a.split('?')[0], madeWith(authOf(a)), a === b];
    }, ['/api/projects/S/cover', `${BASE}/api/projects/S/cover`, true, true]],
  ])('%s, to the address the window gave, and never the key', async (_, run, want) => {
    expect(await run()).toEqual(want);
    expect(asked).toBe(1);
    const sent = JSON.stringify([fetched, FakeSocket.made.map((s) => [s.url, s.protocols]), FakeSource.made.map((s) => s.url)]);
    expect(sent).not.toContain('k1');
  });

  it('sends nothing anywhere while the window refuses, and says why until it gives the address', async () => {
    answer = new Error(HELD);
    const heard: (string | null)[] = [];
    const stop = onBackendRefusal(() => heard.push(backendRefusal()));
    await expect(backendFetch('/api/projects')).rejects.toEqual(new BackendRefusedError(HELD));
    const socket = backendSocket('/ws');
    const socketErrors: unknown[] = [];
    socket.onerror = (e) => socketErrors.push(e);
    const stream = backendStream('/api/jobs/events');
    const streamErrors: unknown[] = [];
    stream.onerror = (e) => streamErrors.push(e);
    await settle();
    stream.close();
    expect([socketErrors.length, streamErrors.length]).toEqual([1, 1]);
    expect([fetched, FakeSocket.made, FakeSource.made]).toEqual([[], [], []]);
    // nor to the address a page may have been given in the globals
    expect(backendUrl('/api/x')).toBe('/api/x');
    expect(backendRefusal()).toBe(HELD);

    answer = { base: BASE, key: 'k2' };
    backendKey = 'k2';
    await backendFetch('/api/projects');
    expect(fetched.map((f) => [f.url, madeWith(f.headers['x-quarn-auth'])])).toEqual([[`${BASE}/api/projects`, true]]);
    expect(backendRefusal()).toBeNull();
    expect(heard).toEqual([HELD, null]);
    stop();
  });

  it('asks the window before every connection: a request, a socket, a stream and its reopening each go out on a check of their own', async () => {
    await Promise.all([backendFetch('/api/a'), backendFetch('/api/b')]);
    await backendFetch('/api/c');
    // two at once share one check; a finished check is never reused
    expect(asked).toBe(2);

    fetchFails = true;
    await expect(backendFetch('/api/d')).rejects.toThrow('Failed to fetch');
    fetchFails = false;
    await settle();
    await backendFetch('/api/e');
    expect(asked).toBe(5);

    backendSocket('/ws');
    await settle();
    FakeSocket.made[0].close();
    await settle();
    const beforeSocket = asked;
    backendSocket('/ws');
    await settle();
    expect([asked - beforeSocket, FakeSocket.made.length]).toEqual([1, 2]);

    // a stream that breaks opens again once the window was asked anew; a refusal then stops it
    vi.useFakeTimers();
    const stream = backendStream('/api/jobs/events');
    const opened: string[] = [];
    stream.onopen = () => opened.push('open');
    stream.addEventListener('job.upsert', (e) => opened.push(e.data));
    await vi.advanceTimersByTimeAsync(0);
    FakeSource.made[0].accept();
    FakeSource.made[0].emit('job.upsert', '1');
    const beforeBreak = asked;
    FakeSource.made[0].onerror!({});
    expect(FakeSource.made[0].readyState).toBe(2);
    await vi.advanceTimersByTimeAsync(STREAM_RETRY_MS);
    // the failure's own ask, and the reopening's
    expect([asked - beforeBreak, FakeSource.made.length]).toEqual([2, 2]);
    FakeSource.made[1].accept();
    FakeSource.made[1].emit('job.upsert', '2');
    expect(opened).toEqual(['open', '1', 'open', '2']);
    answer = new Error(HELD);
    FakeSource.made[1].onerror!({});
    await vi.advanceTimersByTimeAsync(STREAM_RETRY_MS * 3);
    expect(FakeSource.made.length).toBe(2);
    stream.close();
  });

  it('a check begun before a connection failed allows nothing: the connection waits for one begun after', async () => {
    await backendFetch('/api/a');
    backendSocket('/ws');
    await settle();
    let open!: () => void;
    gate = new Promise((r) => (open = r));
    events = [];
    const waiting = backendFetch('/api/b');
    await settle();
    // the backend's socket drops while the window is still answering the request's check
    events.push('fail');
    FakeSocket.made[0].onclose!({});
    await settle();
    open();
    await waiting;
    expect(events).toEqual(['ask', 'fail', 'ask', 'challenge', 'fetch /api/b']);
  });

  it.each<[string, { ended: string; lines: string[] } | { refused: string }, object]>([
    ['the backend ended', { ended: "Ruxo's backend has ended.", lines: ['[backend] boom', '[quarn-ko] backend terminated: code 1, signal none'] },
      { kind: 'ended', text: "Ruxo's backend has ended.", lines: ['[backend] boom', '[quarn-ko] backend terminated: code 1, signal none'] }],
    ['the window would not start it', { refused: 'Ruxo will not run its backend from /x: the folder /x belongs to another user, nobody (uid 65534).' },
      { kind: 'refused', text: 'Ruxo will not run its backend from /x: the folder /x belongs to another user, nobody (uid 65534).', lines: [] }],
  ])('once %s, nothing of any kind leaves again, and the frame has the window\'s words', async (_, reply, end) => {
    await backendFetch('/api/a');
    backendSocket('/ws');
    await settle();
    expect(madeWith(authOf(backendUrl('/api/x')))).toBe(true);
    const heard: unknown[] = [];
    const stop = onBackendRefusal(() => heard.push(backendEnd()));
    answer = reply;
    FakeSocket.made[0].onclose!({});
    await settle();
    expect([backendEnd(), heard]).toEqual([end, [end]]);
    const asks = asked;
    answer = { base: BASE, key: 'k1' };
    await expect(backendFetch('/api/b')).rejects.toBeInstanceOf(BackendEndedError);
    const socketErrors: unknown[] = [];
    backendSocket('/ws').onerror = (e) => socketErrors.push(e);
    vi.useFakeTimers();
    const stream = backendStream('/api/jobs/events');
    await vi.advanceTimersByTimeAsync(STREAM_RETRY_MS * 3);
    stream.close();
    expect([fetched.length, FakeSocket.made.length, FakeSource.made.length, socketErrors.length, backendUrl('/api/x'), asked - asks]).toEqual([1, 1, 0, 1, '/api/x', 0]);
    stop();
  });

  it('while nobody listens yet sends nothing and refuses nothing; the start keeps its schedule and connects once the window gives the address', async () => {
    vi.useFakeTimers();
    // a port held before and free now is a backend starting again, not a refusal
    answer = new Error(HELD);
    await expect(backendFetch('/api/projects')).rejects.toBeInstanceOf(BackendRefusedError);
    answer = NOT_YET;
    await expect(backendFetch('/api/projects')).rejects.toEqual(new BackendStartingError());
    expect(backendRefusal()).toBeNull();

    const ready: boolean[] = [];
    const readiness = new Readiness({ list: (signal) => request('/api/projects', { signal }), now: () => Date.now(), onReply: () => ready.push(true) });
    readiness.start();
    const socketErrors: unknown[] = [];
    backendSocket('/ws').onerror = (e) => socketErrors.push(e);
    const stream = backendStream('/api/jobs/events');
    asked = 0;
    await vi.advanceTimersByTimeAsync(10 * FIRST_CADENCE_MS);
    // one ask a second for the start and one for the stream, and the socket's one: never a loop
    expect(asked).toBeLessThanOrEqual(23);
    expect(asked).toBeGreaterThanOrEqual(20);
    expect([fetched, FakeSocket.made, FakeSource.made, socketErrors.length]).toEqual([[], [], [], 1]);
    expect([readiness.snapshot(), backendRefusal(), backendUrl('/api/x')]).toEqual([{ ready: false, unreachable: false }, null, '/api/x']);

    answer = { base: BASE, key: 'k3' };
    backendKey = 'k3';
    await vi.advanceTimersByTimeAsync(FIRST_CADENCE_MS);
    expect(readiness.snapshot().ready).toBe(true);
    expect(ready).toEqual([true]);
    expect(fetched.map((f) => [f.url, madeWith(f.headers['x-quarn-auth'])])).toEqual([[`${BASE}/api/projects`, true]]);
    expect(FakeSource.made.map((s) => [s.url.split('?')[0], madeWith(authOf(s.url))])).toEqual([[`${BASE}/api/jobs/events`, true]]);
    readiness.stop();
    stream.close();
  });

  it('gives element addresses only while the window does: a failed connection takes them back until a check begun after it', async () => {
    await backendFetch('/api/projects');
    expect(madeWith(authOf(backendUrl('/api/a')))).toBe(true);
    fetchFails = true;
    let open!: () => void;
    gate = new Promise((r) => (open = r));
    const failing = backendFetch('/api/projects');
    await settle();
    const first = open;
    gate = new Promise((r) => (open = r));
    first();
    await expect(failing).rejects.toThrow('Failed to fetch');
    // taken back at the failure, while the window answers the check the failure began
    expect(backendUrl('/api/a')).toBe('/api/a');
    answer = NOT_YET;
    open();
    await settle();
    expect([backendUrl('/api/a'), asked, fetched.length]).toEqual(['/api/a', 3, 2]);
  });

  it('sends a listener that does not prove the key nothing but the challenge, and says so', async () => {
    backendKey = 'theirs';
    const refused = unprovenText(BASE);
    await expect(backendFetch('/api/projects')).rejects.toEqual(new BackendRefusedError(refused));
    const socketErrors: unknown[] = [];
    backendSocket('/ws').onerror = (e) => socketErrors.push(e);
    backendStream('/api/jobs/events').close();
    await settle();
    expect([fetched, FakeSocket.made, FakeSource.made, socketErrors.length, backendUrl('/api/x')]).toEqual([[], [], [], 1, '/api/x']);
    expect(events.filter((e) => e !== 'ask' && e !== 'challenge')).toEqual([]);
    expect(backendRefusal()).toBe(refused);
    // an answer of another kind proves nothing either
    backendKey = 'k1';
    proves = false;
    await expect(backendFetch('/api/projects')).rejects.toEqual(new BackendRefusedError(refused));
  });

  it.each<[string, () => Promise<unknown[]>]>([
    ['a request whose answer carries no proof of the key', async () => {
      requestKey = 'theirs';
      const r = await backendFetch('/api/projects').catch((e: unknown) => e);
      return [r];
    }],
    ['a WebSocket whose first message is no proof', async () => {
      const s = backendSocket('/ws');
      const seen: unknown[] = [];
      s.onopen = () => seen.push('open');
      s.onmessage = (e) => seen.push(e.data);
      s.onerror = (e) => seen.push(e);
      await settle();
      const ws = FakeSocket.made[0];
      ws.onopen?.({});
      ws.onmessage?.({ data: '{"alert":"Source disconnected"}' });
      ws.onmessage?.({ data: '{"alert":"again"}' });
      return [...seen, ws.closed];
    }],
    ['a WebSocket whose proof is another key\'s', async () => {
      const s = backendSocket('/ws');
      const seen: unknown[] = [];
      s.onopen = () => seen.push('open');
      s.onmessage = (e) => seen.push(e.data);
      s.onerror = (e) => seen.push(e);
      await settle();
      FakeSocket.made[0].accept('theirs');
      FakeSocket.made[0].onmessage?.({ data: '{"alert":"Source disconnected"}' });
      return [...seen, FakeSocket.made[0].closed];
    }],
    ['an event stream whose first event comes before its proof', async () => {
      const s = backendStream('/api/jobs/events');
      const seen: unknown[] = [];
      s.onopen = () => seen.push('open');
      s.addEventListener('job.upsert', (e) => seen.push(e.data));
      s.onerror = () => seen.push('error');
      await settle();
      const es = FakeSource.made[0];
      es.onopen?.({});
      es.emit('job.upsert', 'planted');
      es.emit(PROOF_EVENT, 'anything');
      s.close();
      return [...seen, es.readyState];
    }],
  ])('reads nothing of %s, and counts it as a failed connection', async (_, run) => {
    const seen = await run();
    // nothing the listener said reached the page's code: only the refusal, and for a socket its close
    expect(seen.filter((v) => typeof v === 'string' && v !== 'error')).toEqual([]);
    expect(seen.some((v) => v instanceof BackendRefusedError || v === 'error' || v === 2 || v === true)).toBe(true);
    // the failure takes element addresses back and has the window asked anew
    expect(backendUrl('/api/x')).toBe('/api/x');
    await settle();
    expect(asked).toBe(2);
  });

  it('when the window says its backend has ended, closes every connection, abandons what is under way and sends nothing again', async () => {
    await backendFetch('/api/a');
    const socket = backendSocket('/ws');
    const stream = backendStream('/api/jobs/events');
    await settle();
    FakeSocket.made[0].accept();
    FakeSource.made[0].accept();
    const seen: unknown[] = [];
    socket.onmessage = (e) => seen.push(e.data);
    stream.addEventListener('job.upsert', (e) => seen.push(e.data));
    let release!: () => void;
    holdFetch = new Promise((r) => (release = r));
    const pending = backendFetch('/api/b');
    await settle();
    const end = { ended: "Ruxo's backend has ended.", lines: ['[quarn-ko] backend terminated: code none, signal 9'] };
    windowEvents.get(ENDED_EVENT)!(end);
    await expect(pending).rejects.toThrow();
    release();
    expect(backendEnd()).toEqual({ kind: 'ended', text: end.ended, lines: end.lines });
    expect([FakeSocket.made[0].closed, FakeSource.made[0].readyState, backendUrl('/api/x')]).toEqual([true, 2, '/api/x']);
    FakeSocket.made[0].onmessage?.({ data: '{"alert":"Source disconnected"}' });
    expect(seen).toEqual([]);
    const before = [asked, fetched.length, FakeSocket.made.length, FakeSource.made.length];
    await expect(backendFetch('/api/c')).rejects.toBeInstanceOf(BackendEndedError);
    backendSocket('/ws');
    await settle();
    expect([asked, fetched.length, FakeSocket.made.length, FakeSource.made.length]).toEqual(before);
  });

  it('passes each of the window\'s notices on once', async () => {
    const heard: string[] = [];
    const stop = onWindowNotice((t) => heard.push(t));
    answer = { base: BASE, key: 'k1', notices: ['Ruxo will not keep its window\'s data in /x.'] };
    await backendFetch('/api/a');
    await backendFetch('/api/b');
    expect(heard).toEqual(["Ruxo will not keep its window's data in /x."]);
    stop();
  });

  it('in a plain browser takes the address and the key from the page, without asking', async () => {
    vi.stubGlobal('window', { location: { protocol: 'http:', host: '127.0.0.1:5174' }, __QUARN_API_BASE__: 'http://127.0.0.1:8765/', __QUARN_API_KEY__: 'pk' });
    backendKey = 'pk';
    await backendFetch('/api/projects');
    backendSocket('/ws');
    await settle();
    const element = backendUrl('/api/a?b=1');
    expect([
      fetched.map((f) => [f.url, madeWith(f.headers['x-quarn-auth'])]),
      [FakeSocket.made[0].protocols?.[0], madeWith(FakeSocket.made[0].protocols?.[1]?.slice('quarn-auth.'.length))],
      [element.split('&quarn_auth=')[0], madeWith(authOf(element))],
      asked,
    ]).toEqual([[['http://127.0.0.1:8765/api/projects', true]], ['quarn', true], ['http://127.0.0.1:8765/api/a?b=1', true], 0]);
  });
});

describe('a bundled file', () => {
  it.each(['/assets/done-import-3f2a.m4a', '/src/sounds/error.m4a', './assets/a.m4a', 'assets/a.m4a', 'data:audio/mp4;base64,AAAA'])('keeps the page’s own address %s', (a) => {
    expect(bundledUrl(a)).toBe(a);
  });
  it.each(['/api/projects', 'api/x', '/api?x=1', `${BASE}/assets/a.m4a`, '//127.0.0.1:41202/a.m4a', 'https://example.org/a.m4a', 'blob:http://x/1'])('refuses %s, which is no file of the page', (a) => {
    expect(() => bundledUrl(a)).toThrow('Not a file of the page');
  });
});
