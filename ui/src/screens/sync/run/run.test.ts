import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiNetworkError, HttpError } from '../../../api/http';
import { fpsOptions, rateText } from '../fps';
import { slowChip, slowRows, statusLine } from '../statusLine';
import { EMPTY_LIVE, clipProgressResult, reduceSnapshot, withResults, type Result } from './liveResults';
import { jobPhaseCount, mergePhase, progressFigure, shownProgress, withJobCount } from './progress';
import { RUN_FAILED, RunController, type RunApi } from './runController';

describe('progress', () => {
  it.each([
    [{ probe: { done: 4, total: 4 }, decode: { done: 10, total: 10 }, measure: { done: 5, total: 10 } }, 0.53],
    [{ probe: { done: 1, total: 2 } }, 0.025],
    [{ refine: { done: 9, total: 3 } }, 1],
    [{ recovery: { done: 1, total: 1 } }, 0],
    [{ gate: { done: 1, total: 0 } }, 0],
    // a phase's share and a quotient of counts, a few roundings of values below 1 (8.9e-16)
  ])('%j → %s', (t, f) => expect(progressFigure(t)).toBeCloseTo(f, 14));

  it('"recovery" leaves the bar; done only grows; shown capped at 0.99 and never lower', () => {
    let t = mergePhase({}, { phase: 'measure', done: 5, total: 10 });
    const before = progressFigure(t);
    t = mergePhase(t, { phase: 'recovery', done: 3, total: 3 });
    expect(progressFigure(t)).toBe(before);
    t = mergePhase(t, { phase: 'measure', done: 2, total: 10 });
    expect(t.measure.done).toBe(5);
    expect(shownProgress({ running: true, figure: 1, previous: 0.5, doneFlag: false, synced: false })).toBe(0.99);
    expect(shownProgress({ running: true, figure: 0.2, previous: 0.5, doneFlag: false, synced: false })).toBe(0.5);
    expect(shownProgress({ running: false, figure: 0, previous: 0.5, doneFlag: true, synced: false })).toBe(1);
    expect(shownProgress({ running: false, figure: 0, previous: 0, doneFlag: false, synced: true })).toBe(1);
    expect(shownProgress({ running: false, figure: 0, previous: 0.7, doneFlag: false, synced: false })).toBe(0);
  });

  it('a running "sync.run" job counts when it is further along', () => {
    const job = (o: object) => ({ id: 'j', label: '', kind: 'sync.run', project: 'P', deviceIds: [], phase: 'decode', phaseProgress: null, etaS: null, state: 'running', progress: null, done: 6, total: 10, cancellable: false, ...o });
    expect(jobPhaseCount([job({})], 'P')).toEqual({ phase: 'decode', done: 6, total: 10 });
    expect(jobPhaseCount([job({ phaseProgress: 0.25 })], 'P')).toEqual({ phase: 'decode', done: 2.5, total: 10 });
    expect(jobPhaseCount([job({ phase: 'recovery' })], 'P')).toBeNull();
    expect(jobPhaseCount([job({ total: null })], 'P')).toBeNull();
    const totals = { decode: { done: 3, total: 10 } };
    expect(withJobCount(totals, { phase: 'decode', done: 6, total: 10 }).decode.done).toBe(6);
    expect(withJobCount(totals, { phase: 'decode', done: 1, total: 10 })).toBe(totals);
  });
});

describe('live results', () => {
  it('maps a finished clip_progress event', () => {
    expect(clipProgressResult({ clip_id: 'c1', device_id: 'd', clip_name: 'A', state: 'done', offset_seconds: 2, status: 'auto_accepted' })).toEqual({
      clip_id: 'c1', device_id: 'd', clip_name: 'A', offset_frames: 0, offset_seconds: 2, standard_score: 0, confidence_bucket: 'low', status: 'pending_review',
      duration_seconds: null, chronology_expected_sec: null, chronology_agrees: null, manual_override_frames: null, auto_offset_frames: null,
    });
    expect(clipProgressResult({ clip_id: 'c', device_id: 'd', clip_name: 'A', state: 'done', offset_seconds: 1, status: 'parked', score: 3, bucket: 'high' })).toMatchObject({ status: 'parked', standard_score: 3, confidence_bucket: 'high' });
    expect(clipProgressResult({ device_id: 'd', clip_name: 'A', state: 'running', offset_seconds: 1 })).toBeNull();
    expect(clipProgressResult({ device_id: 'd', clip_name: 'A', state: 'done' })).toBeNull();
  });

  const r = (id: string, s: number, extra: object = {}): Result => ({ clip_id: id, offset_seconds: s, offset_frames: Math.round(s * 25), ...extra });

  it('a provisional clip at −3.2 s shifts everything by +3.2 s (80 frames at 25 fps)', () => {
    const s1 = reduceSnapshot(EMPTY_LIVE, { provisional: true, results: [r('a', -3.2), r('b', 10)] }, 25);
    expect(s1.shiftSec).toBeCloseTo(3.2);
    expect(s1.results.map((x) => x.offset_frames)).toEqual([0, 330]);
    // an earlier absent clip keeps pulling: b alone now, a (at −3.2 before the shift) remembered
    const s2 = reduceSnapshot(s1, { provisional: true, results: [r('b', 10)] }, 25);
    expect(s2.shiftSec).toBeCloseTo(3.2);
    expect(s2.results.find((x) => x.clip_id === 'a')!.offset_seconds).toBeCloseTo(0);
    // a deeper one raises the shift; absent ones move by the change
    const s3 = reduceSnapshot(s2, { provisional: true, results: [r('c', -5)] }, 25);
    expect(s3.shiftSec).toBeCloseTo(5);
    expect(s3.results.find((x) => x.clip_id === 'a')!.offset_seconds).toBeCloseTo(1.8);
    // the first shift is never negative when everything is already positive
    expect(reduceSnapshot(EMPTY_LIVE, { provisional: true, results: [r('a', 4)] }, 25).shiftSec).toBe(0);
  });

  it('a non-provisional snapshot is shown unshifted; later provisional ones are ignored; identity kept', () => {
    const s1 = reduceSnapshot(EMPTY_LIVE, { provisional: true, results: [r('a', -3.2)] }, 25);
    const fin = [r('a', -3.2), r('b', 1)];
    const s2 = reduceSnapshot(s1, { results: fin }, 25);
    expect(s2).toMatchObject({ provisional: false, shiftSec: null, sawEngineSnapshot: true });
    expect(s2.results[0].offset_seconds).toBe(-3.2);
    expect(reduceSnapshot(s2, { provisional: true, results: [r('a', -9)] }, 25)).toBe(s2);
    const s3 = reduceSnapshot(s2, { results: [r('a', -3.2), r('b', 2)] }, 25);
    expect(s3.results[0]).toBe(s2.results[0]);
    expect(s3.results[1]).not.toBe(s2.results[1]);
    expect(reduceSnapshot(s3, { results: [r('a', -3.2), r('b', 2)] }, 25)).toBe(s3);
    const c = reduceSnapshot(s1, { results: [r('z', 1)] }, 25, true);
    expect(c).toMatchObject({ provisional: false, shiftSec: null, sawEngineSnapshot: true });
  });
});

describe('override and reset answers', () => {
  it('merge into the held document by clip_id', () => {
    const doc = { name: 'P', sync_data: { synced: true, corvane_results: [{ clip_id: 'a', offset_seconds: 1 }, { clip_id: 'b', offset_seconds: 2 }] } };
    const next = withResults(doc, [{ clip_id: 'b', offset_seconds: 5, status: 'manual_override' }, { clip_id: 'c', offset_seconds: 9 }]);
    expect(next.sync_data.corvane_results.map((r: Result) => [r.clip_id, r.offset_seconds])).toEqual([['a', 1], ['b', 5], ['c', 9]]);
    expect(next.sync_data.synced).toBe(true);
    expect(doc.sync_data.corvane_results[1].offset_seconds).toBe(2);
  });
});

describe('texts', () => {
  it('FPS options: cameras 29.97002997, 25, 48 with the standard rates', () => {
    expect(fpsOptions([29.97002997, 25, 48, 'x']).map(rateText)).toEqual(['23.98', '24', '25', '29.97', '30', '48', '50', '59.94', '60']);
  });
  const base = { running: false, phase: null, warmupJob: false, mode: 'smart' as const, handMoved: 0, warmup: { running: false, done: 0, total: 0 } };
  it.each([
    [{ ...base, running: true, phase: { phase: 'measure', done: 3, total: 10 } }, 'Measuring pairs 3/10…'],
    [{ ...base, running: true, phase: { phase: 'recovery', done: 3, total: 10 }, warmupJob: true }, 'Preparing audio engine…'],
    [{ ...base, mode: 'full' as const, handMoved: 2 }, 'Places every clip again from scratch. The 2 you moved by hand will be recalculated.'],
    [{ ...base, mode: 'full' as const }, 'Places every clip again from scratch.'],
    [{ ...base, warmup: { running: true, done: 9, total: 1 } }, 'Preparing audio · 1 / 1 clip'],
    [{ ...base, warmup: { running: true, done: 0, total: 0 } }, 'Preparing audio'],
    [base, null],
  ])('status line %#', (s, text) => expect(statusLine(s)).toBe(text));
  it('slow drives', () => {
    expect(slowChip([])).toBeNull();
    expect(slowChip([{ volume_name: 'CARD', mb_s: 18.6 }])).toBe('CARD slow · 19 MB/s');
    expect(slowChip([{ volume_name: 'A', mb_s: 1 }, { volume_name: 'B', mb_s: 2, usb2: true }])).toBe('2 slow drives');
    expect(slowRows([{ volume_name: 'B', mb_s: 2.4, usb2: true }])).toEqual([
      { title: 'B is a slow drive', body: "It reads at 2 MB/s because it's connected over USB 2.0. Ruxo reads it one file at a time, so your other drives keep going." },
    ]);
  });
});

class FakeSource {
  listeners = new Map<string, (e: { data?: unknown }) => void>();
  closed = false;
  addEventListener(t: string, fn: (e: { data?: unknown }) => void) {
    this.listeners.set(t, fn);
  }
  close() {
    this.closed = true;
  }
  emit(t: string, data: unknown) {
    this.listeners.get(t)?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('run controller', () => {
  let status: Record<string, any>;
  let sources: FakeSource[];
  let run: ReturnType<typeof deferred<Record<string, any>>>;
  let host: { reload: ReturnType<typeof vi.fn<() => void>>; queueMoment: ReturnType<typeof vi.fn<(m: string) => void>>; job: boolean };
  let statusCalls: number;
  let c: RunController;
  const flush = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };

  beforeEach(() => {
    vi.useFakeTimers();
    status = { state: 'idle', run_id: null };
    sources = [];
    statusCalls = 0;
    run = deferred();
    host = { reload: vi.fn<() => void>(), queueMoment: vi.fn<(m: string) => void>(), job: false };
    const api: RunApi = {
      syncStatus: async () => ({ durations: { m: 60 } }),
      corvaneClipNames: async () => ({ clips: {} }),
      corvaneFormerplace: async () => ({ positions: {} }),
      corvaneAudioWarmup: async () => ({}),
      corvaneWarmupStatus: async () => ({ running: false }),
      corvaneStatus: async () => {
        statusCalls++;
        if (status instanceof Error) throw status;
        return { ...status };
      },
      corvaneRun: () => run.promise,
      openStream: () => {
        const s = new FakeSource();
        sources.push(s);
        return s;
      },
    };
    c = new RunController(api, 'P', { fps: () => 25, syncJobRunning: () => host.job, reload: host.reload, queueMoment: host.queueMoment, warmupEnded: () => {} });
  });
  afterEach(() => {
    c.dispose();
    vi.useRealTimers();
  });

  it('held POST: the poll yields the id, the stream is followed, one finish for a doubled final', async () => {
    c.start('full');
    expect(c.get()).toMatchObject({ running: true, mode: 'full' });
    status = { state: 'running', run_id: 'r1' };
    await vi.advanceTimersByTimeAsync(500);
    expect(sources.length).toBe(1);
    const s = sources[0];
    s.emit('run_started', { run_id: 'r1', total_clips: 10 });
    s.emit('phase_progress', { phase: 'probe', done: 1, total: 1 });
    s.emit('phase_progress', { run_id: 'other', phase: 'decode', done: 1, total: 1 });
    s.emit('phase_progress', '{bad json');
    expect(Object.keys(c.get().totals)).toEqual(['probe']);
    s.emit('run_complete', { results_count: 4 });
    s.emit('run_complete', { results_count: 4 });
    expect(s.closed).toBe(true);
    expect(host.reload).toHaveBeenCalledTimes(1);
    expect(host.queueMoment).toHaveBeenCalledWith('sync.first-results');
    expect(c.get()).toMatchObject({ running: false, state: 'done', doneFlag: true, mode: 'smart' });
    run.resolve({ run_id: 'r1', state: 'done' });
    await flush();
    expect(host.reload).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1_399);
    expect(c.get().doneFlag).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.get().doneFlag).toBe(false);
    // polls never overlap and stop with the run
    const n = statusCalls;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(statusCalls).toBe(n);
  });

  it('an early "running" answer is followed; no tour moment without results', async () => {
    c.start();
    run.resolve({ run_id: 'r2', state: 'running' });
    await flush();
    expect(c.get()).toMatchObject({ running: true, runId: 'r2' });
    sources[0].emit('run_complete', { results_count: 0 });
    expect(host.queueMoment).not.toHaveBeenCalled();
  });

  it('409 follows the running run without a banner', async () => {
    status = { state: 'running', run_id: 'r3' };
    c.start();
    run.reject(new HttpError(409, 'busy', { detail: 'A sync is already running' }));
    await flush();
    expect(c.get()).toMatchObject({ running: true, runId: 'r3', errorMessage: null });
  });

  it('a network failure whose run ended finishes it with the status; other failures rest with the text', async () => {
    status = { state: 'error', run_id: 'r4', message: '  disk gone  ' };
    c.start();
    run.reject(new ApiNetworkError(new TypeError('Failed to fetch')));
    await flush();
    expect(c.get()).toMatchObject({ running: false, state: 'error', errorMessage: 'disk gone' });
    expect(host.reload).toHaveBeenCalledTimes(1);
    run = deferred();
    c.start();
    run.reject(new HttpError(500, 'x', { detail: 'Project locked' }));
    await flush();
    expect(c.get()).toMatchObject({ running: false, errorMessage: 'Project locked' });
  });

  it('run_error with an empty message gives the default text and clears live results', async () => {
    c.start();
    run.resolve({ run_id: 'r5', state: 'running' });
    await flush();
    sources[0].emit('clip_progress', { clip_id: 'a', device_id: 'd', clip_name: 'A', state: 'done', offset_seconds: 1 });
    expect(c.get().live.results.length).toBe(1);
    sources[0].emit('run_error', { message: '' });
    expect(c.get()).toMatchObject({ state: 'error', errorMessage: RUN_FAILED });
    expect(c.get().live.results.length).toBe(0);
  });

  it('answers of an older generation are dropped', async () => {
    c.start();
    const first = run;
    run = deferred();
    c.dispose();
    first.resolve({ run_id: 'r6', state: 'done' });
    await flush();
    expect(host.reload).not.toHaveBeenCalled();
  });

  it('joins on open and finishes when the status stops running and no job runs', async () => {
    status = { state: 'running', run_id: 'r7' };
    c.open({ synced: true });
    await flush();
    expect(c.get()).toMatchObject({ running: true, runId: 'r7' });
    status = { state: 'done', run_id: 'r7', results: [{}, {}] };
    host.job = true;
    await vi.advanceTimersByTimeAsync(500);
    expect(c.get().running).toBe(true);
    host.job = false;
    await vi.advanceTimersByTimeAsync(500);
    expect(c.get()).toMatchObject({ running: false, state: 'done' });
    expect(host.queueMoment).toHaveBeenCalledWith('sync.first-results');
  });

  it('a failed status read on opening gives its text', async () => {
    status = new HttpError(500, 'Database is busy.') as unknown as Record<string, any>;
    c.open({ synced: true });
    await flush();
    expect(c.get().statusError).toBe("Couldn't read the sync status: Database is busy. Reopen this tab to try again.");
  });
});
