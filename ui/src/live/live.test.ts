import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HttpError } from '../api/http';
import type { JobRecord } from '../api/client';
import { Batch, buttonLabel, conformTitle, etaText, metaLine, moodOf, shownProgress, type BatchState } from './jobCenter';
import { JobsStore, toStoreJob, type FinishedJob, type StoreJob } from './jobsStore';
import { JobsStream, PcmAvailability } from './jobsStream';
import { INITIAL_LIVE, applyLiveMessage } from './liveMessages';
import { DocumentPoller, offlineBannerRows, projectUnreachable } from './pollers';
import { socketUrl } from '../api/backend';
import { LiveSocket, retryDelay, type SocketLike } from './socket';

describe('live socket', () => {
  it('waits 500, 1,000, 2,000, 4,000, 5,000, 5,000 ms between refused tries and 500 ms again after an open', () => {
    vi.useFakeTimers();
    try {
      const sockets: SocketLike[] = [];
      const opened: number[] = [];
      const live = new LiveSocket({
        url: 'ws://x/ws',
        open: () => {
          opened.push(Date.now());
          const s: SocketLike = { onopen: null, onclose: null, onerror: null, onmessage: null, close: () => s.onclose?.({}) };
          sockets.push(s);
          return s;
        },
        onMessage: () => {},
      });
      const t0 = Date.now();
      live.start();
      for (let i = 0; i < 6; i++) {
        sockets.at(-1)!.onerror!({});
        vi.advanceTimersToNextTimer();
      }
      const gaps = (from: number) => opened.slice(from + 1).map((t, i) => t - opened[from + i]);
      expect(opened[0]).toBe(t0);
      expect(gaps(0)).toEqual([500, 1000, 2000, 4000, 5000, 5000]);
      sockets.at(-1)!.onopen!({});
      expect(live.connected).toBe(true);
      const n = opened.length;
      sockets.at(-1)!.close();
      vi.advanceTimersByTime(499);
      expect(opened.length).toBe(n);
      vi.advanceTimersByTime(1);
      expect(opened.length).toBe(n + 1);
      // an unmount closes for good
      live.stop();
      vi.advanceTimersByTime(60_000);
      expect(opened.length).toBe(n + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('hands over JSON objects only', () => {
    const got: unknown[] = [];
    let s!: SocketLike;
    new LiveSocket({
      url: 'u',
      open: () => (s = { onopen: null, onclose: null, onerror: null, onmessage: null, close() {} }),
      onMessage: (m) => got.push(m),
    }).start();
    for (const data of ['{"type":"ingest_complete"}', 'not json', '[1]', '3', new ArrayBuffer(2)]) s.onmessage!({ data });
    expect(got).toEqual([{ type: 'ingest_complete' }]);
  });

  it.each([
    ['http://127.0.0.1:8765', { protocol: 'http:', host: 'x' }, 'ws://127.0.0.1:8765/ws'],
    ['https://api.local', { protocol: 'http:', host: 'x' }, 'wss://api.local/ws'],
    ['', { protocol: 'https:', host: 'app:3' }, 'wss://app:3/ws'],
    ['', { protocol: 'http:', host: '127.0.0.1:5173' }, 'ws://127.0.0.1:5173/ws'],
  ])('address of %j on %j', (base, page, want) => {
    expect(socketUrl(base, page)).toBe(want);
  });

  it('caps the wait at 5 s', () => {
    expect([0, 1, 2, 3, 4, 5, 30].map(retryDelay)).toEqual([500, 1000, 2000, 4000, 5000, 5000, 5000]);
  });
});

describe('jobs stream and store', () => {
  let events: { type: string; detail: unknown }[];
  beforeEach(() => {
    events = [];
    const w = new EventTarget();
    for (const t of ['quarn:jobs-done', 'quarn:jobs-update', 'quarn:jobs-resync', 'quarn:pcm-available'])
      w.addEventListener(t, (e) => events.push({ type: t, detail: (e as CustomEvent).detail }));
    vi.stubGlobal('window', w);
  });
  afterEach(() => vi.unstubAllGlobals());

  const rec = (id: string, extra: Partial<JobRecord> = {}): JobRecord => ({ id, label: `Job ${id}`, kind: 'sync.run', project: 'S', state: 'running', ...extra });

  it('lists neither finished nor hidden jobs nor other projects from a snapshot', () => {
    const store = new JobsStore();
    const stream = new JobsStream(store, 'S', new PcmAvailability());
    stream.snapshot(JSON.stringify({ jobs: [rec('a'), rec('b', { state: 'done' }), rec('c', { kind: 'project.open' }), rec('d', { project: 'T' }), rec('e', { state: undefined })] }));
    expect(store.get().jobs.map((j) => j.id)).toEqual(['a', 'e']);
    stream.snapshot('{broken');
    expect(store.get().jobs).toHaveLength(2);
  });

  it('raises the job events and keeps at most 8 recent outcomes without duplicates', () => {
    const store = new JobsStore(() => 1000);
    const stream = new JobsStream(store, 'S', new PcmAvailability());
    stream.opened();
    stream.upsert(JSON.stringify(rec('open', { kind: 'project.open' })));
    for (let i = 0; i < 10; i++) stream.done(JSON.stringify(rec(`j${i}`, { state: i === 0 ? 'cancelled' : i === 9 ? 'failed' : undefined })));
    stream.done(JSON.stringify(rec('j5', { state: 'failed', error: 'Disk full' })));
    stream.done(JSON.stringify(rec('x', { kind: 'xray.transcode', state: 'done' })));
    expect(events.map((e) => e.type).slice(0, 3)).toEqual(['quarn:jobs-resync', 'quarn:jobs-update', 'quarn:jobs-done']);
    expect(events[2].detail).toMatchObject({ id: 'j0', kind: 'sync.run', project: 'S', state: 'cancelled', label: 'Job j0' });
    expect(events[3].detail).toMatchObject({ id: 'j1', state: 'done' });
    const recent = store.get().recent;
    expect(recent).toHaveLength(8);
    expect(recent.map((r) => r.id)).toEqual(['j2', 'j3', 'j4', 'j6', 'j7', 'j8', 'j9', 'j5']);
    expect(recent.at(-1)!.outcome).toEqual({ ok: false, message: 'Disk full' });
    expect(recent.every((r) => r.progress === null && !r.cancellable)).toBe(true);
  });

  it('raises pcm-available once per frame-carrying job with frames done', () => {
    const pcm = new PcmAvailability(2);
    const stream = new JobsStream(new JobsStore(), 'S', pcm);
    const conform = (id: string, done: number, unit = 'frames') => JSON.stringify(rec(id, { kind: 'conform.audio', progress: { done, total: 100, unit } }));
    stream.upsert(conform('c1', 0));
    stream.upsert(conform('c1', 5));
    stream.upsert(conform('c1', 9));
    stream.upsert(conform('c2', 5, 'clips'));
    stream.upsert(JSON.stringify(rec('s', { progress: { done: 5, total: 9, unit: 'frames' } })));
    stream.upsert(conform('c3', 1));
    stream.upsert(conform('c4', 1));
    // the set holds 2 ids: c1 was dropped and counts as new again
    stream.upsert(conform('c1', 10));
    expect(events.filter((e) => e.type === 'quarn:pcm-available').map((e) => e.detail)).toEqual([
      { id: 'c1', kind: 'conform.audio', project: 'S' },
      { id: 'c3', kind: 'conform.audio', project: 'S' },
      { id: 'c4', kind: 'conform.audio', project: 'S' },
      { id: 'c1', kind: 'conform.audio', project: 'S' },
    ]);
  });

  it('gives cancellable jobs a cancel that swallows failures', async () => {
    const cancel = vi.fn(() => Promise.reject(new Error('gone')));
    const j = toStoreJob(rec('a', { cancellable: true, progress: { done: 3, total: 4 } }), cancel);
    await expect(j.cancel!()).resolves.toBeUndefined();
    expect(cancel).toHaveBeenCalledWith('a');
    expect([j.progress, j.done, j.total]).toEqual([0.75, 3, 4]);
    expect(toStoreJob(rec('b', { progress: { done: 3, total: 0 } })).progress).toBeNull();
  });
});

const job = (id: string, extra: Partial<StoreJob> = {}): StoreJob => ({
  id, label: id, kind: 'sync.run', project: 'S', deviceIds: [], phase: null, phaseProgress: null, etaS: null,
  state: 'running', progress: null, done: 0, total: null, cancellable: false, ...extra,
});
const finished = (id: string, ok: boolean, at: number, cancelled = false): FinishedJob => ({
  ...job(id), outcome: { ok, message: '', ...(cancelled ? { cancelled: true as const } : {}) }, finishedAt: at,
});

describe('job center', () => {
  it.each<[string, Parameters<typeof moodOf>[0], string]>([
    ['failed recent beats all', { jobs: [job('a')], recent: [finished('f', false, 0)], needsYou: 2, now: 0 }, 'error'],
    ['needs you', { jobs: [job('a')], recent: [], needsYou: 1, now: 0 }, 'ask'],
    ['paused import', { jobs: [job('i', { kind: 'ingest.copy', state: 'paused' })], recent: [], needsYou: 0, now: 0 }, 'ask'],
    ['suspended counts as work', { jobs: [job('c', { kind: 'conform.audio', state: 'suspended' })], recent: [], needsYou: 0, now: 0 }, 'work'],
    ['transcodes are not work', { jobs: [job('x', { kind: 'xray.transcode' })], recent: [], needsYou: 0, now: 0 }, 'sleep'],
    ['done for 3 s', { jobs: [], recent: [finished('d', true, 1000)], needsYou: 0, now: 3999 }, 'done'],
    ['then asleep', { jobs: [], recent: [finished('d', true, 1000)], needsYou: 0, now: 4000 }, 'sleep'],
    ['a cancel is not done', { jobs: [], recent: [finished('c', true, 1000, true)], needsYou: 0, now: 1500 }, 'sleep'],
    ['override', { jobs: [], recent: [], needsYou: 0, now: 0, override: 'error' }, 'error'],
    ['unknown override ignored', { jobs: [], recent: [], needsYou: 0, now: 0, override: 'party' }, 'sleep'],
  ])('mood: %s', (_, input, want) => {
    expect(moodOf(input)).toBe(want);
  });

  it('keeps the batch progress from going down until a new job joins, per kind then over kinds', () => {
    const b = new Batch();
    expect(b.update([job('a', { progress: 0.5 }), job('b', { progress: 0.1, kind: 'ingest.copy' })])).toEqual({ size: 2, done: 0, progress: 0.3 });
    // a job going back (a new phase) does not move the ring back
    expect(b.update([job('a', { progress: 0.2 }), job('b', { progress: 0.1, kind: 'ingest.copy' })]).progress).toBeCloseTo(0.3);
    // a finished member counts 1
    expect(b.update([job('b', { progress: 0.2, kind: 'ingest.copy' })])).toMatchObject({ size: 2, done: 1, progress: 0.6 });
    // a new job of a known kind joins: mean of the sync family (1 + 0) / 2, then over kinds
    expect(b.update([job('b', { progress: 0.2, kind: 'ingest.copy' }), job('c')])).toMatchObject({ size: 3, done: 1, progress: 0.35 });
    expect(b.update([])).toEqual({ size: 0, done: 0, progress: null });
  });

  it('shows the ETA-weighted mean without a batch, the plain mean when a job has no ETA', () => {
    const none: BatchState = { size: 0, done: 0, progress: null };
    const paused = { state: 'paused' };
    expect(shownProgress(none, [job('a', { ...paused, progress: 1, etaS: 10 }), job('b', { ...paused, progress: 0, etaS: 30 })])).toBeCloseTo(0.25);
    expect(shownProgress(none, [job('a', { ...paused, progress: 1, etaS: 10 }), job('b', { ...paused, progress: 0 })])).toBeCloseTo(0.5);
    expect(shownProgress(none, [job('a')])).toBeNull();
  });

  it.each([
    [42.4, '~42 s'], [59.6, '~60 s'], [89, '~1 min'], [3599, '~1 h'], [5400, '~1 h 30 min'], [NaN, ''], [-1, ''], [0, '~0 s'],
  ])('ETA %s → %j', (s, want) => {
    expect(etaText(s)).toBe(want);
  });

  it('folds conform jobs into one row with its own batch', () => {
    const c = (id: string, state: string, progress: number | null = null) => job(id, { kind: 'conform.audio', state, progress });
    const b = new Batch((j) => j.kind === 'conform.audio');
    const members = [c('a', 'running', 0.5), c('b', 'queued'), c('c', 'queued')];
    expect(conformTitle(members, b.update(members))).toBe('Conforming 0 of 3 clips');
    const later = [c('b', 'running'), c('c', 'queued')];
    expect(conformTitle(later, b.update(later))).toBe('Conforming 1 of 3 clips');
    const paused = [c('b', 'suspended'), c('c', 'suspended')];
    expect(conformTitle(paused, b.update(paused))).toBe('Paused while copying');
    const waiting = [c('b', 'queued'), c('c', 'suspended')];
    expect(conformTitle(waiting, b.update(waiting))).toBe('Queued');
  });

  it('words the button and the rows', () => {
    expect(buttonLabel({ size: 3, done: 1, progress: 0.456 }, 0.456, [job('a'), job('b')], [])).toBe('1 of 3 background jobs finished, 46%');
    expect(buttonLabel({ size: 1, done: 0, progress: 0 }, null, [job('a')], [])).toBe('1 background job running');
    expect(buttonLabel({ size: 0, done: 0, progress: null }, null, [], [])).toBe('Background jobs: nothing running');
    expect(buttonLabel({ size: 0, done: 0, progress: null }, null, [], [finished('f', true, 0)])).toBe('Recent background jobs');
    expect(metaLine(job('s', { phase: 'measure', progress: 0.42, etaS: 89 }))).toBe('Measuring pairs · 42% · ~1 min');
    expect(metaLine(job('i', { kind: 'ingest.copy', phase: 'copying', progress: 0.1 }))).toBe('copying · 10%');
  });
});

describe('live messages', () => {
  it('keeps one alert per job and clears them when the import moves on', () => {
    let s = INITIAL_LIVE;
    const step = (m: Record<string, unknown>) => {
      const e = applyLiveMessage(s, m);
      s = e.state;
      return e;
    };
    step({ type: 'ingest:status', status: 'paused', job_id: 'j1', device_name: 'A7', project_name: 'S', pause_reason: 'user' });
    step({ type: 'ingest:stall', job_id: 'j1', device_name: 'A7', project_name: 'S', seconds_stalled: 31 });
    step({ type: 'ingest:disk_warning', job_id: 'j2', device_name: 'FX3', project_name: 'S' });
    expect(s.alerts.map((a) => [a.jobId, a.kind, a.secondsStalled])).toEqual([['j1', 'stall', 31], ['j2', 'disk_warning', null]]);
    expect(step({ type: 'ingest:progress', job_id: 'j2', done: 3 }).reload).toBe(false);
    expect(step({ type: 'ingest:status', status: 'done', job_id: 'j2' })).toMatchObject({ reload: true });
    expect([s.alerts.map((a) => a.jobId), s.ingestProgress]).toEqual([['j1'], null]);
    step({ type: 'ingest:status', status: 'running', job_id: 'j1' });
    expect(s.alerts).toEqual([]);
    expect(step({ type: 'waveform_data', peaks: [1] }).state).toBe(s);
  });

  it('replaces the tracks by the live matches, sorted, when a detection completes', () => {
    let s = INITIAL_LIVE;
    for (const m of [
      { type: 'track_match', title: 'B', artist: 'x', start_time: 90, end_time: 120, confidence: 0.9 },
      { type: 'track_match', title: 'A', artist: 'y', start_time: 10, end_time: 60, confidence: 0.8 },
    ]) s = applyLiveMessage(s, m).state;
    const e = applyLiveMessage(s, { type: 'track_detection_complete' });
    expect(e.tracks!.map((t) => [t.title, t.source])).toEqual([['A', 'catalog'], ['B', 'catalog']]);
    expect([e.reload, e.state.liveMatches, e.state.completedScans]).toEqual([true, [], 1]);
    expect(applyLiveMessage(e.state, { type: 'track_detection_complete' }).tracks).toBeUndefined();
  });
});

describe('pollers', () => {
  it.each([
    [new HttpError(503, 'x', { detail: { error: 'project_drive_missing', path: '/Volumes/T7', message: 'T7 is not mounted' } }), { error: 'project_drive_missing', path: '/Volumes/T7', message: 'T7 is not mounted' }],
    [new HttpError(503, 'x', { detail: { error: 'project_locked' } }), { error: 'project_locked', message: 'project_locked' }],
    [new HttpError(503, 'x', { detail: { error: 'backend_busy' } }), null],
    [new HttpError(500, 'x', { detail: { error: 'project_x' } }), null],
    [new Error('x'), null],
  ])('unreachable: %#', (e, want) => {
    expect(projectUnreachable(e)).toEqual(want);
  });

  it('loads at once, keeps the document object when unchanged, ignores aborted and other failed reads', async () => {
    vi.useFakeTimers();
    try {
      let replies: (() => Promise<unknown>)[] = [];
      const read = vi.fn(() => replies.shift()!() as Promise<never>);
      const p = new DocumentPoller(read);
      replies = [async () => ({ name: 'S', v: 1 })];
      p.setProject('S');
      expect(p.get().loading).toBe(true);
      await vi.advanceTimersByTimeAsync(0);
      const first = p.get().doc;
      expect([first, p.get().loading]).toEqual([{ name: 'S', v: 1 }, false]);
      p.setInterval(3000);
      replies = [
        async () => ({ name: 'S', v: 1 }),
        () => Promise.reject(new HttpError(500, 'boom')),
        () => Promise.reject(new HttpError(503, 'x', { detail: { error: 'project_gone' } })),
        async () => ({ name: 'S', v: 2 }),
      ];
      await vi.advanceTimersByTimeAsync(3000);
      expect(p.get().doc).toBe(first);
      await vi.advanceTimersByTimeAsync(3000);
      expect([p.get().doc, p.get().error]).toEqual([first, null]);
      await vi.advanceTimersByTimeAsync(3000);
      expect(p.get().unreachable).toEqual({ error: 'project_gone', message: 'project_gone' });
      await vi.advanceTimersByTimeAsync(3000);
      expect([p.get().doc, p.get().unreachable]).toEqual([{ name: 'S', v: 2 }, null]);
      // a read that hangs is aborted after 15 s and the next one is not started meanwhile
      replies = [(() => new Promise(() => {})) as never];
      const before = read.mock.calls.length;
      await vi.advanceTimersByTimeAsync(12_000);
      expect(read.mock.calls.length).toBe(before + 1);
      p.setProject(null);
      expect(p.get()).toMatchObject({ doc: null, loading: false, unreachable: null });
      p.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('reports a failed first load with its message or the default', async () => {
    const p = new DocumentPoller(() => Promise.reject(new Error('')));
    p.setProject('S');
    await new Promise((r) => setTimeout(r, 0));
    expect(p.get()).toMatchObject({ loading: false, error: 'Failed to load project' });
  });

  it('words the offline volumes', () => {
    expect(
      offlineBannerRows([
        { mount_path: '/a', name: 'T7', online: false, cameras: 2, clips: 14, proxies: 3 },
        { mount_path: '/b', name: 'Proxies', online: false, cameras: 0, clips: 0, proxies: 1 },
        { mount_path: '/c', name: 'One', online: false, cameras: 1, clips: 1, proxies: 0 },
        { mount_path: '/d', name: 'Here', online: true, cameras: 1, clips: 1, proxies: 0 },
      ]),
    ).toEqual([
      "T7 is offline: 2 sources, 14 clips unavailable until you reconnect it. Cuts and export keep working on what's here",
      "Proxies is offline: 1 proxy unavailable, playing originals. Cuts and export keep working on what's here",
      "One is offline: 1 source, 1 clip unavailable until you reconnect it. Cuts and export keep working on what's here",
    ]);
  });
});
