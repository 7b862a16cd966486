import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { encodeFine, encodeOverview, encodeProbe } from '../../test/standin/qnpk.mjs';
import { CHUNK } from './columns';
import { PeaksStore, pickNext, type Entry, type Focus } from './peaksStore';

type Reply = { status: number; body?: Uint8Array | object; headers?: Record<string, string>; hang?: boolean };

function fakeFetch(script: (url: URL) => Reply) {
  const log: URL[] = [];
  const fn = vi.fn(async (u: string | URL | Request, init?: RequestInit) => {
    const url = new URL(String(u), 'http://x');
    log.push(url);
    const r = script(url);
    if (r.hang) {
      return new Promise<Response>((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    }
    const body = r.body instanceof Uint8Array ? r.body : r.body ? JSON.stringify(r.body) : null;
    return new Response(r.status === 202 || r.status === 204 ? null : (body as BodyInit | null), { status: r.status, statusText: r.status === 500 ? 'Internal Server Error' : '', headers: r.headers });
  });
  return { fn: fn as unknown as typeof fetch, log };
}

const fine = (n: number, v = 100) => new Uint8Array(n).fill(v);
const spec = { project: 'P', device: 'cam', clip: 'A.MOV' };
const seen: Focus = { visible: true, spans: [[0, 10]], centre: 5, urgent: [] };
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('peaks store', () => {
  it('202 then 200: pending, asked again after 1.5 s, ready; queries carry allow_pending and preview', async () => {
    let n = 0;
    const f = fakeFetch(() => (n++ === 0 ? { status: 202 } : { status: 200, body: encodeOverview(fine(100)) }));
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    expect(s.snapshot(t.key).status).toBe('pending');
    expect(f.log[0].pathname).toBe('/api/projects/P/corvane/peaks/cam/A.MOV');
    expect(Object.fromEntries(f.log[0].searchParams)).toEqual({ level: 'coarse', allow_pending: 'true', preview: 'true' });
    await vi.advanceTimersByTimeAsync(1_499);
    expect(f.log.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.snapshot(t.key)).toEqual({ status: 'ready', hasLevels: true, provisional: false, durationSec: 100 * 24 / 48_000, error: null });
    const snap = s.snapshot(t.key);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.snapshot(t.key)).toBe(snap);
  });

  it('a partial overview is a preview probed every 1.5 s; another fingerprint drops it', async () => {
    let probes = 0;
    const f = fakeFetch((u) => {
      if (u.searchParams.get('level') === 'coarse') return { status: 200, body: encodeOverview(fine(100), { flags: 5, fingerprint: 1 }) };
      probes++;
      return { status: 200, body: encodeProbe(fine(100), { flags: 5, fingerprint: probes < 2 ? 1 : 2 }) };
    });
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    expect(s.snapshot(t.key).status).toBe('pending');
    expect(s.levels(t.key)).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(probes).toBe(1);
    expect(s.levels(t.key)).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(probes).toBe(2);
    // dropped, and the overview is asked again at once
    expect(f.log.at(-1)!.searchParams.get('level')).toBe('coarse');
  });

  it('provisional: probed 3 s later, then every 5 s only while seen; a new fingerprint reloads once', async () => {
    let fp = 1;
    const f = fakeFetch((u) =>
      u.searchParams.get('count') === '0'
        ? { status: 200, body: encodeProbe(fine(100), { flags: 3, fingerprint: fp }) }
        : u.searchParams.get('level') === 'coarse'
          ? { status: 200, body: encodeOverview(fine(100), { flags: fp === 1 ? 3 : 1, fingerprint: fp }) }
          : { status: 202 },
    );
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    expect(s.snapshot(t.key).provisional).toBe(true);
    s.setFocus(t.key, t.user, seen);
    const probes = () => f.log.filter((u) => u.searchParams.get('count') === '0').length;
    await vi.advanceTimersByTimeAsync(2_999);
    expect(probes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(probes()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(probes()).toBe(2);
    s.setFocus(t.key, t.user, { ...seen, visible: false });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(probes()).toBe(2);
    fp = 2;
    s.setFocus(t.key, t.user, seen);
    await vi.advanceTimersByTimeAsync(0);
    const overviews = () => f.log.filter((u) => u.searchParams.get('level') === 'coarse').length;
    expect(overviews()).toBe(2);
    expect(s.snapshot(t.key).provisional).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(overviews()).toBe(2);
  });

  it('"no audio stream" is never asked again; "stopped" waits for Retry, which sends retry=true', async () => {
    const f = fakeFetch((u) => (u.pathname.endsWith('/mute') ? { status: 404, body: { detail: 'no audio stream' } } : { status: 503, body: { reason: 'stopped' } }));
    const s = new PeaksStore({ fetch: f.fn });
    const a = s.take({ ...spec, clip: 'mute' });
    const b = s.take(spec);
    await settle();
    expect(s.snapshot(a.key).status).toBe('no-audio');
    expect(s.snapshot(b.key)).toMatchObject({ status: 'error', error: 'Waveform stopped.' });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(f.log.length).toBe(2);
    s.retry(b.key);
    await settle();
    expect(f.log.at(-1)!.searchParams.get('retry')).toBe('true');
  });

  it.each([
    [{ status: 503, body: { retryable: true, retry_after: 4, error: 'Decoder busy' } }, 'Decoder busy', 4_000],
    [{ status: 503, body: { retryable: true, retry_after: 2 } }, 'Waveform preparation failed', 2_000],
    [{ status: 404, body: { detail: 'clip gone' } }, 'Peaks not found: clip gone', null],
    [{ status: 500, body: {} }, 'Peaks HTTP 500: Internal Server Error', null],
    [{ status: 200, body: new Uint8Array(10) }, 'Intestazione tronca', null],
  ])('%j → text and wait', async (reply, text, wait) => {
    const f = fakeFetch(() => reply as Reply);
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    expect(s.snapshot(t.key)).toMatchObject({ status: 'error', error: text });
    if (wait !== null) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(f.log.length).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
    } else await vi.advanceTimersByTimeAsync(120_000);
    expect(f.log.length).toBe(wait === null ? 1 : 2);
  });

  it('a request is aborted at 60 s; the overview then waits 1.5 s, then 3 s', async () => {
    const f = fakeFetch(() => ({ status: 0, hang: true }));
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.snapshot(t.key).status).toBe('loading');
    await vi.advanceTimersByTimeAsync(1_499);
    expect(f.log.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.log.length).toBe(2);
    await vi.advanceTimersByTimeAsync(60_000 + 2_999);
    expect(f.log.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.log.length).toBe(3);
  });

  it('fine chunks: at most two in flight, the needed one first; a piece of another fingerprint reloads', async () => {
    const n = 3 * CHUNK;
    const data = fine(n, 7);
    const f = fakeFetch((u) => {
      if (u.searchParams.get('level') === 'coarse') return { status: 200, body: encodeOverview(data) };
      const st = Number(u.searchParams.get('start'));
      return { status: 200, body: encodeFine(data, st, Number(u.searchParams.get('count'))) };
    });
    const s = new PeaksStore({ fetch: f.fn });
    const t = s.take(spec);
    await settle();
    s.setFocus(t.key, t.user, { visible: true, spans: [[600, 610]], centre: 605, urgent: [2] });
    await settle();
    const starts = f.log.filter((u) => u.searchParams.get('level') === 'fine').map((u) => Number(u.searchParams.get('start')) / CHUNK);
    expect(starts).toEqual([2, 1, 0]);
    expect(s.levels(t.key)!.fine.size).toBe(3);
  });

  it('a small budget drops only unused entries, least recently used first', async () => {
    const f = fakeFetch(() => ({ status: 200, body: encodeOverview(fine(20_000)) }));
    const s = new PeaksStore({ fetch: f.fn, budget: 2_500 });
    const a = s.take({ ...spec, clip: 'a' });
    const b = s.take({ ...spec, clip: 'b' });
    const c = s.take({ ...spec, clip: 'c' });
    await settle();
    a.release();
    b.release();
    expect(s.levels(a.key)).toBeNull();
    expect(s.levels(b.key)).not.toBeNull();
    expect(s.levels(c.key)).not.toBeNull();
  });
});

describe('pickNext', () => {
  const entry = (key: string, o: Partial<Entry>): Entry => ({
    key, spec, users: new Map([[1, { id: 1, preview: true, focus: seen }]]), firstTaken: 1, lastUse: 0,
    snap: { status: 'loading', hasLevels: false, provisional: false, durationSec: null, error: null },
    levels: null, preview: null, fingerprint: null, provisional: false, reload: false, halted: false, retryNext: false,
    overviewAt: 0, overviewWait: 1_500, probeAt: null, fineAt: new Map(), inFlight: new Set(), version: 0, ...o,
  });
  const levels = (chunks: number) => ({ fineCount: chunks * CHUNK, coarse: new Uint8Array(1), pyramid: [], fine: new Map(), durationSec: 0 });

  it('overviews first in taken order, then probes, then fine; none at two in flight or before due', () => {
    const ready = entry('r', { levels: levels(1), firstTaken: 0, probeAt: 0 });
    const b = entry('b', { firstTaken: 3 });
    const a = entry('a', { firstTaken: 2 });
    expect(pickNext([ready, b, a], 0, 0)).toMatchObject({ entry: a, kind: 'overview' });
    expect(pickNext([ready, b, a], 2, 0)).toBeNull();
    expect(pickNext([ready, entry('w', { overviewAt: 10 })], 0, 0)).toMatchObject({ kind: 'probe' });
    expect(pickNext([entry('w', { overviewAt: 10 })], 0, 5)).toBeNull();
    expect(pickNext([entry('r', { levels: levels(1) })], 0, 0)).toMatchObject({ kind: 'fine', chunk: 0 });
    expect(pickNext([entry('r', { levels: levels(1), fineAt: new Map([[0, 9]]) })], 0, 5)).toBeNull();
  });

  it('fine ties: priority, distance to the centre, newer user, lower chunk, key', () => {
    const far: Focus = { visible: true, spans: [], centre: 0, urgent: [] };
    const near: Focus = { visible: true, spans: [], centre: 2 * CHUNK / 2_000 + 1, urgent: [] };
    const e1 = entry('k1', { levels: levels(4), users: new Map([[1, { id: 1, preview: true, focus: far }]]) });
    expect(pickNext([e1], 0, 0)).toMatchObject({ chunk: 0 });
    const e2 = entry('k2', { levels: levels(4), users: new Map([[2, { id: 2, preview: true, focus: near }]]) });
    expect(pickNext([e1, e2], 0, 0)).toMatchObject({ entry: e2, chunk: 2 });
    const e3 = entry('k0', { levels: levels(4), users: new Map([[1, { id: 1, preview: true, focus: far }]]) });
    expect(pickNext([e1, e3], 0, 0)).toMatchObject({ entry: e3 });
    const e4 = entry('k9', { levels: levels(4), users: new Map([[7, { id: 7, preview: true, focus: far }]]) });
    expect(pickNext([e1, e4], 0, 0)).toMatchObject({ entry: e4 });
  });
});
