import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiNetworkError, HttpError } from '../api/http';
import { History } from './history';
import { SaveQueue, saveKey, type SaveDeps } from './savequeue';

function deps(put: (doc: Record<string, unknown>) => Promise<unknown>) {
  const puts: { at: number; doc: Record<string, unknown> }[] = [];
  const d: SaveDeps = {
    put: (_p, doc) => {
      puts.push({ at: Date.now(), doc });
      return put(doc);
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as never),
    now: () => Date.now(),
  };
  return { d, puts };
}

describe('save queue', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('edits at 0, 200 and 400 ms go out as one PUT at 900 ms; structural ones at once', async () => {
    const { d, puts } = deps(async () => ({}));
    const q = new SaveQueue('Night', 'k', d);
    for (const [t, v] of [[0, 1], [200, 2], [400, 3]]) {
      await vi.advanceTimersByTimeAsync(t - Date.now());
      q.change({ v });
    }
    await vi.advanceTimersByTimeAsync(499);
    expect(puts).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(puts.map((p) => [p.at, p.doc.v])).toEqual([[900, 3]]);
    q.change({ v: 4 }, true);
    expect(puts).toHaveLength(2);
  });

  it('one PUT in flight; a change meanwhile follows with the newest; a failure keeps it pending', async () => {
    let fail = false;
    let release!: () => void;
    const { d, puts } = deps(() => (puts.length === 1 ? new Promise((ok) => (release = () => ok({}))) : fail ? Promise.reject(new HttpError(500, 'x')) : Promise.resolve({})));
    const q = new SaveQueue('Night', 'k', d);
    q.change({ v: 1 }, true);
    q.change({ v: 2 }, true);
    q.change({ v: 3 }, true);
    expect(puts).toHaveLength(1);
    fail = true;
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(puts.map((p) => p.doc.v)).toEqual([1, 3]);
    expect(q.pending).toEqual({ v: 3 });
    await expect(q.flush()).rejects.toBeInstanceOf(HttpError);
    fail = false;
    await q.flush();
    expect(q.pending).toBeNull();
    expect(puts.map((p) => p.doc.v)).toEqual([1, 3, 3, 3]);
    // a PUT failing while a newer edit waits: the retry sends the newer document, not the failed one
    fail = true;
    q.change({ v: 4 }, true);
    q.change({ v: 5 }, true);
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    await q.flush();
    expect(puts.slice(4).map((p) => p.doc.v)).toEqual([4, 5]);
    expect(q.pending).toBeNull();
  });

  it('leaving retries 503s 100 ms apart and network errors, and gives up after 3 s', async () => {
    const replies = [new HttpError(503, 'busy'), new HttpError(503, 'busy')];
    const { d, puts } = deps(() => {
      const r = replies.shift();
      return r ? Promise.reject(r) : Promise.resolve({});
    });
    const q = new SaveQueue('Night', 'k', d);
    q.change({ v: 1 });
    const done = q.flushLeaving();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await done).toBe(true);
    expect(puts.map((p) => p.at)).toEqual([0, 100, 200]);

    const down = deps(() => Promise.reject(new ApiNetworkError(new TypeError('down'))));
    const q2 = new SaveQueue('Night', 'k2', down.d);
    q2.change({ v: 1 });
    const t0 = Date.now();
    const gave = q2.flushLeaving();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await gave).toBe(false);
    expect(down.puts.length).toBeGreaterThan(20);
    expect(down.puts.at(-1)!.at - t0).toBeLessThanOrEqual(3_000);
    expect(q2.pending).toEqual({ v: 1 });
  });

  it('keepalive only for a pending document under 60 KB', () => {
    const q = new SaveQueue('Night', 'k', deps(async () => ({})).d);
    const sent: string[] = [];
    expect(q.keepalive((u) => sent.push(u))).toBe(false);
    q.change({ v: 1 });
    expect(q.keepalive((u) => sent.push(u))).toBe(true);
    q.change({ big: 'x'.repeat(61 * 1024) });
    expect(q.keepalive((u) => sent.push(u))).toBe(false);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatch(/\/api\/projects\/Night\/mix$/);
  });

  it('keepalive also for a document whose PUT is still unanswered, and not once it is answered', async () => {
    let answer!: () => void;
    const q = new SaveQueue('Night', 'k', deps(() => new Promise((ok) => (answer = () => ok({})))).d);
    const sent: string[] = [];
    q.change({ v: 1 }, true);
    expect(q.pending).toBeNull();
    expect(q.keepalive((_, body) => sent.push(body))).toBe(true);
    expect(sent).toEqual([JSON.stringify({ document: { v: 1 } })]);
    answer();
    await Promise.resolve();
    await Promise.resolve();
    expect(q.keepalive((_, body) => sent.push(body))).toBe(false);
  });

  it('keys by the project identity, else the name', () => {
    expect(saveKey({ name: 'Night' })).toBe('["Night"]');
    expect(saveKey({ name: 'Night', project_id: 'p1', qn_path: '/a.qn' })).toBe('["p1","/a.qn",null]');
  });
});

describe('undo history', () => {
  it('keeps 50 steps, a gesture is one step, and redo is cleared by a new change', () => {
    const h = new History<number>();
    for (let i = 0; i <= 50; i++) h.record(i);
    let cur = 51;
    const seen: number[] = [];
    for (;;) {
      const v = h.undo(cur);
      if (v === null) break;
      seen.push((cur = v));
    }
    expect(seen).toHaveLength(50);
    expect(seen.at(-1)).toBe(1);
    expect(h.redo(cur)).toBe(2);

    const g = new History<number>();
    g.begin(10);
    g.record(11);
    g.record(12);
    g.end(13);
    expect(g.undo(13)).toBe(10);
    expect(g.undo(10)).toBeNull();
    g.record(5);
    expect(g.canRedo()).toBe(false);
  });
});

describe('measure results and the crowd part', async () => {
  const { mergeMeasured, measureChip } = await import('./merge');
  const { readCrowd } = await import('./crowdpart');
  const ch = (gain_db: number, extra: Record<string, unknown> = {}) => ({ enabled: true, gain_db, eq: [], ...extra });
  it('keeps a field changed by hand when the result left it as it was at the start', () => {
    const start = { channels: { a: ch(0, { pan: 0 }), b: ch(0) } };
    const current = { channels: { a: ch(0, { pan: 0.5 }), b: ch(-3) } };
    const result = { channels: { a: ch(-6, { pan: 0 }), b: ch(-9) } };
    const m = mergeMeasured(start, current, result);
    expect(m.channels.a).toMatchObject({ gain_db: -6, pan: 0.5 });
    expect(m.channels.b.gain_db).toBe(-9);
  });
  it('chip texts', () => {
    const before = { channels: { a: ch(0, { preset: 'modified' }), b: ch(0), c: ch(0) } };
    const after = { channels: { a: ch(0, { preset: 'modified' }), b: ch(-3, { trim_db: 2 }), c: ch(0, { limiter_db: -1 }) } };
    expect(measureChip('auto', before, after)).toBe('updated 1 channel, skipped 1 hand-tuned, 1 trims adjusted');
    expect(measureChip('normalize', before, after)).toBe('1 channel adjusted, 2 already at target, 1 limited');
    expect(measureChip('reset', before, after)).toBe('reset 3 channels');
  });
  it('reads the crowd part typed or opaque', () => {
    expect(readCrowd({ crowd_version: 1, events: [{ sample_id: 'user/a', t_drop_sec: 60 }], bus_gain_db: 40 })).toMatchObject({ typed: true, crowd: { beds: [{ sample_id: 'user/a', t_drop_sec: 60 }], bus_gain_db: 12 } });
    expect(readCrowd({ crowd_version: 1, events: [{ t: 1 }] }).typed).toBe(false);
    expect(readCrowd({ something_new: 1 }).typed).toBe(false);
    expect(readCrowd({ crowd_version: 3 }).typed).toBe(false);
  });
});
