import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_CADENCE_MS, Readiness } from '../shell/readiness';
import { BackendEndedError, BackendRefusedError, BackendStartingError, STREAM_RETRY_MS, backendEnd, backendFetch, backendRefusal, backendSocket, backendStream, backendUrl, bundledUrl, onBackendRefusal } from './backend';
import { request } from './http';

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
  close() {
    this.onclose?.({});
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
}

// The desktop window: `backend_address` answers from `answer` (a value, or an Error to refuse),
// once `gate` lets it; `events` is the order of asks, failures and connections.
let answer: { base: string; key: string } | { listening: false } | { ended: string; lines: string[] } | { refused: string } | Error;
const NOT_YET = { listening: false } as const;
let asked: number;
let fetched: { url: string; headers: Record<string, string> }[];
let fetchFails: boolean;
let gate: Promise<void>;
let events: string[];

beforeEach(() => {
  answer = { base: BASE, key: 'k1' };
  asked = 0;
  fetched = [];
  fetchFails = false;
  gate = Promise.resolve();
  events = [];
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
    },
  });
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    fetched.push({ url, headers: Object.fromEntries(new Headers(init?.headers).entries()) });
    events.push(`fetch ${url.replace(BASE, '')}`);
    if (fetchFails) {
      events.push('fail');
      throw new TypeError('Failed to fetch');
    }
    return new Response('{}');
  });
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('EventSource', FakeSource);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the one way to the backend', () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ['a fetch sends the header', async () => {
      await backendFetch('/api/projects', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
      return fetched;
    }, [{ url: `${BASE}/api/projects`, headers: { 'content-type': 'application/json', 'x-quarn-key': 'k1' } }]],
    ['a WebSocket offers the key as a subprotocol', async () => {
      backendSocket('/ws');
      await settle();
      return FakeSocket.made.map((s) => [s.url, s.protocols]);
    }, [['ws://127.0.0.1:41202/ws', ['quarn', 'quarn-key.k1']]]],
    ['an event stream has it in its address', async () => {
      backendStream('/api/jobs/events?all=1');
      await settle();
      return FakeSource.made.map((s) => s.url);
    }, [`${BASE}/api/jobs/events?all=1&quarn_key=k1`]],
    ['an element address has it once the window gave it', async () => {
      const before = backendUrl('/api/projects/S/cover');
      await backendFetch('/api/projects');
      return [before, backendUrl('/api/projects/S/cover')];
    }, ['/api/projects/S/cover', `${BASE}/api/projects/S/cover?quarn_key=k1`]],
  ])('%s, to the address the window gave', async (_, run, want) => {
    expect(await run()).toEqual(want);
    expect(asked).toBe(1);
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
    await backendFetch('/api/projects');
    expect(fetched.map((f) => [f.url, f.headers['x-quarn-key']])).toEqual([[`${BASE}/api/projects`, 'k2']]);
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
    FakeSource.made[0].onopen!({});
    FakeSource.made[0].emit('job.upsert', '1');
    const beforeBreak = asked;
    FakeSource.made[0].onerror!({});
    expect(FakeSource.made[0].readyState).toBe(2);
    await vi.advanceTimersByTimeAsync(STREAM_RETRY_MS);
    // the failure's own ask, and the reopening's
    expect([asked - beforeBreak, FakeSource.made.length]).toEqual([2, 2]);
    FakeSource.made[1].onopen!({});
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
    expect(events).toEqual(['ask', 'fail', 'ask', 'fetch /api/b']);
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
    expect(backendUrl('/api/x')).toBe(`${BASE}/api/x?quarn_key=k1`);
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
    await vi.advanceTimersByTimeAsync(FIRST_CADENCE_MS);
    expect(readiness.snapshot().ready).toBe(true);
    expect(ready).toEqual([true]);
    expect(fetched.map((f) => [f.url, f.headers['x-quarn-key']])).toEqual([[`${BASE}/api/projects`, 'k3']]);
    expect(FakeSource.made.map((s) => s.url)).toEqual([`${BASE}/api/jobs/events?quarn_key=k3`]);
    readiness.stop();
    stream.close();
  });

  it('gives element addresses only while the window does: a failed connection takes them back until a check begun after it', async () => {
    await backendFetch('/api/projects');
    expect(backendUrl('/api/a')).toBe(`${BASE}/api/a?quarn_key=k1`);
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

  it('in a plain browser takes the address and the key from the page, without asking', async () => {
    vi.stubGlobal('window', { location: { protocol: 'http:', host: '127.0.0.1:5174' }, __QUARN_API_BASE__: 'http://127.0.0.1:8765/', __QUARN_API_KEY__: 'pk' });
    await backendFetch('/api/projects');
    backendSocket('/ws');
    await settle();
    expect([fetched.map((f) => [f.url, f.headers['x-quarn-key']]), FakeSocket.made[0].protocols, backendUrl('/api/a?b=1'), asked]).toEqual([
      [['http://127.0.0.1:8765/api/projects', 'pk']],
      ['quarn', 'quarn-key.pk'],
      'http://127.0.0.1:8765/api/a?b=1&quarn_key=pk',
      0,
    ]);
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
