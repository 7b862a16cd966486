import { afterEach, describe, expect, it, vi } from 'vitest';
import { chooseEngine } from './choice';
import { CalibrationService, TransportClock, type ClockDeps } from './clock';
import { PlayerSelection, fallbackText, LAST_FAULT_KEY } from './fallback';
import { MeterStore, binBands, fillSynthetic } from './meters';
import { MiniPlayer, miniTitle, pillVisible } from './miniPlayer';
import { NativeBridge, loadTimelineOnce, type Invoker } from './nativeBridge';
import { EngineOwnership, PlaybackClaims, PlaybackSignal, combine, heartbeatMs, type SignalDeps } from './playback';
import { crowdSignature, needsReloadForChannels, projectSourceSignature, timelineKey } from './signatures';
import { SimulatedEngine } from './simulated';
import type { EngineAnchor, EngineMessage } from './types';

function fakeClockDeps() {
  let t = 1000;
  const frames: (() => void)[] = [];
  const deps: ClockDeps = {
    now: () => t,
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: () => frames.splice(0),
  };
  return {
    deps,
    advance: (ms: number) => (t += ms),
    set: (ms: number) => (t = ms),
    runFrame: () => frames.splice(0).forEach((f) => f()),
    frames,
  };
}
const anchor = (a: Partial<EngineAnchor>): EngineAnchor => ({ pos_samples: 48_000, host_ns: 5e15, latency_ns: 0, rate: 0, seq: 1, ...a });

describe('transport clock', () => {
  it('drops stale seqs within an epoch and starts over with a new one', () => {
    const c = new TransportClock(fakeClockDeps().deps);
    expect([7, 6, 8].map((seq) => c.applyAnchor(anchor({ seq, pos_samples: seq * 1000 })))).toEqual([true, false, true]);
    expect(c.anchor()!.pos_samples).toBe(8000);
    expect(c.applyAnchor(anchor({ seq: 1, position_epoch: 2 }))).toBe(true);
    expect(c.applyAnchor(anchor({ seq: 2, position_epoch: 2 }))).toBe(true);
    expect(c.applyAnchor(anchor({ seq: 3 }))).toBe(false); // no epoch once epochs are in use
    expect(c.applyAnchor(anchor({ seq: 9, position_epoch: 1 }))).toBe(false);
    // an editorial place over the audible anchor of the same epoch is refused; a newer epoch is not
    expect(c.place(0, { position_epoch: 2, position_kind: 'editorial' })).toBe(false);
    expect(c.place(96_000, { position_epoch: 3, position_kind: 'editorial' })).toBe(true);
    expect([c.now(), c.rate(), c.anchor()!.seq, c.anchor()!.host_ns]).toEqual([2, 0, 2, 5e15]);
  });

  it('follows the anchor with the page clock, uncalibrated and calibrated, and floors last', async () => {
    const f = fakeClockDeps();
    const c = new TransportClock(f.deps);
    expect([c.now(), c.state()]).toEqual([0, 'uncalibrated']);
    c.applyAnchor(anchor({ pos_samples: 480_000, latency_ns: 20_000_000, rate: 1, host_ns: 7e15 }));
    f.advance(500);
    // nanosecond counts below 2^53 are exact; 0.02 s and the sums below 16 s round, on both
    // sides: within 4 ulps of 16 (7e-15)
    expect(c.now()).toBeCloseTo(10 - 0.02 + 0.5, 13);
    expect(c.state()).toBe('uncalibrated');
    // calibrated: host now = page ns + offset; the anchor was taken 100 ms of host time before arrival
    f.set(2000);
    await c.calibrate(async () => ({ host_ns: 7e15 + 100e6 + 0 }), 1);
    expect(c.offsetNs()).toBeCloseTo(7e15 + 100e6 - 2000e6, 0);
    f.set(2500);
    expect(c.now()).toBeCloseTo(10 - 0.02 + 0.6, 6);
    // 1.5 s without an anchor while playing
    expect(c.state()).toBe('stale');
    c.applyAnchor(anchor({ seq: 2, rate: 1, host_ns: 7e15 }));
    expect(c.state()).toBe('live');
    f.advance(1001);
    expect(c.state()).toBe('stale');
    c.applyAnchor(anchor({ seq: 3, rate: 0, pos_samples: 48_000, position_floor_samples: 96_000 }));
    f.advance(5000);
    expect([c.now(), c.state(), c.nowSamples()]).toEqual([2, 'live', 96_000]);
  });

  it('refuses a worse calibration after a better one, and keeps the best probe', async () => {
    const run = async (c: TransportClock, f: ReturnType<typeof fakeClockDeps>, rtts: number[]) => {
      let i = 0;
      return c.calibrate(async () => {
        f.advance(rtts[i++]);
        return { host_ns: 1e12 };
      }, rtts.length);
    };
    const f = fakeClockDeps();
    const c = new TransportClock(f.deps);
    await run(c, f, [3]);
    expect(await run(c, f, [9, 7, 12, 8, 10])).toBeNull();
    const g = fakeClockDeps();
    const alone = new TransportClock(g.deps);
    // probes start at 1000, 1009, 1016 …: the 7 ms one ran from 1009 to 1016
    expect(await run(alone, g, [9, 7, 12, 8, 10])).toEqual({ rttMs: 7, offsetNs: 1e12 - 1012.5e6 });
    expect(await alone.calibrate(() => Promise.reject(new Error('x')))).toBeNull();
    // replies without a finite host time do not count; a good one among them still does
    const replies: unknown[] = [null, {}, { host_ns: 'x' }, { host_ns: NaN }];
    const odd = new TransportClock(fakeClockDeps().deps);
    expect(await odd.calibrate(async () => replies.shift() as { host_ns: number }, 4)).toBeNull();
    expect(odd.offsetNs()).toBeNull();
    const mixed: unknown[] = [null, { host_ns: 5e12 }];
    expect((await odd.calibrate(async () => mixed.shift() as { host_ns: number }, 2))?.offsetNs).toBe(5e12 - 1000e6);
  });

  it('ticks listeners per frame only while moving', () => {
    const f = fakeClockDeps();
    const c = new TransportClock(f.deps);
    const got: number[] = [];
    const off = c.subscribe((t) => got.push(t));
    f.runFrame();
    expect(f.frames).toHaveLength(0); // stopped: one frame only
    c.applyAnchor(anchor({ rate: 1 }));
    f.runFrame();
    f.runFrame();
    expect(got).toHaveLength(3);
    off();
    expect(f.frames).toHaveLength(0);
  });

  it('calibrates at once, then every 10 s unless stopped and calibrated', async () => {
    vi.useFakeTimers();
    try {
      const f = fakeClockDeps();
      const c = new TransportClock(f.deps);
      const probe = vi.fn(async () => ({ host_ns: 1e12 }));
      const svc = new CalibrationService(c, probe);
      const r1 = svc.acquire();
      const r2 = svc.acquire();
      await vi.advanceTimersByTimeAsync(0);
      expect(probe).toHaveBeenCalledTimes(5);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(probe).toHaveBeenCalledTimes(5);
      c.applyAnchor(anchor({ rate: 1 }));
      await vi.advanceTimersByTimeAsync(10_000);
      expect(probe).toHaveBeenCalledTimes(10);
      r1();
      r1();
      r2();
      await vi.advanceTimersByTimeAsync(30_000);
      expect(probe).toHaveBeenCalledTimes(10);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('meters', () => {
  const store = new MeterStore();
  store.push({ type: 'engine.meters', seq: 3, lanes: [[4, 0.5, 0.25, 0.2, 0.1]], master: [0, 1, 0, 0.5], bands: [], focus: null });

  it('reads a lane tuple as dB per side', () => {
    const left = store.laneAnalyser(4, 'left').readMeter();
    expect(left.peakDb).toBeCloseTo(-6.0206, 4);
    expect(left.rmsDb).toBeCloseTo(-13.9794, 4);
    expect(store.laneAnalyser(4).readMeter()).toEqual(left);
    // log10 of 0.1 within an ulp of -1, and the scaling by 20: within 2 ulps of 20 (7e-15)
    expect(store.laneAnalyser(4, 'right').readMeter().rmsDb).toBeCloseTo(-20, 13);
    expect(store.masterAnalyser('left').readMeter()).toEqual({ peakDb: -60, rmsDb: -60 });
    expect(store.laneAnalyser(4, 'left')).toBe(store.laneAnalyser(4, 'left'));
    expect([store.laneAnalyser(9).fftSize, store.laneAnalyser(9).frequencyBinCount]).toEqual([2048, 1024]);
  });

  it.each([
    [0.5, 0.2, 2048],
    [0.9, 0.9, 7],
    [0.5, 0.01, 16],
    [2, 3, 5],
  ])('a synthetic signal of peak %s and RMS %s over %s samples has them', (peak, rms, n) => {
    const a = new Float32Array(n);
    fillSynthetic(a, peak, rms);
    const x0 = Math.min(peak, 1);
    const r = Math.min(rms, x0);
    const wantRms = Math.max(r, x0 / Math.sqrt(n));
    expect(Math.max(...a.map(Math.abs))).toBeCloseTo(x0, 6);
    expect(Math.sqrt(a.reduce((s, v) => s + v * v, 0) / n)).toBeCloseTo(wantRms, 5);
  });

  it('maps the 64 bands onto the bins (oracle: python3 table)', () => {
    const map = binBands(1024);
    expect([0, 1, 2, 3, 10, 100, 511, 853, 854, 1023].map((i) => map[i])).toEqual([-1, 1, 7, 11, 22, 44, 59, 63, -1, -1]);
    const s = new MeterStore();
    s.push({ type: 'engine.meters', seq: 1, lanes: [[2, 0, 0, 0, 0]], master: [0, 0, 0, 0], bands: Array.from({ length: 64 }, (_, i) => 100 + i), focus: { lane_id: 2, bands: new Array(64).fill(9) } });
    const out = new Uint8Array(2400); // bin i at i × 10 Hz
    s.masterAnalyser().getByteFrequencyData(out);
    expect([out[1], out[2], out[2000]]).toEqual([0, 100, 0]);
    s.laneAnalyser(2).getByteFrequencyData(out);
    expect(out[500]).toBe(9);
    s.laneAnalyser(3).getByteFrequencyData(out);
    expect(out[500]).toBe(0);
  });
});

describe('engine choice', () => {
  const storage = (init: Record<string, string>) => {
    const m = new Map(Object.entries(init));
    return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
  };
  it.each<[string, boolean, unknown, string, Record<string, string>, string]>([
    ['global wins', false, 'native', '?audioEngine=legacy', {}, 'native'],
    ['unknown global ignored', false, 'fast', '?audioEngine=native', {}, 'native'],
    ['engine=1', false, undefined, '?engine=1', {}, 'native'],
    ['engine=legacy', true, undefined, '?engine=legacy', {}, 'legacy'],
    ['stored', false, undefined, '', { 'quarn.audioEngine': 'native' }, 'native'],
    ['desktop default', true, undefined, '', {}, 'native'],
    ['browser default', false, undefined, '?engine=2', {}, 'legacy'],
    ['desktop migration drops the stored choice', true, undefined, '', { 'quarn.audioEngine': 'legacy' }, 'native'],
    ['migrated once', true, undefined, '', { 'quarn.audioEngine': 'legacy', 'quarn.engineFlags.migrated021': '1' }, 'legacy'],
  ])('%s', (_, desktop, global, search, init, want) => {
    const s = storage(init);
    expect(chooseEngine({ desktop, global, search, storage: s })).toBe(want);
    if (desktop) expect(s.m.get('quarn.engineFlags.migrated021')).toBe('1');
    else expect(s.m.has('quarn.engineFlags.migrated021')).toBe('quarn.engineFlags.migrated021' in init);
  });
});

describe('native bridge', () => {
  function host(desktop: boolean, impl: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
    const calls: [string, Record<string, unknown>][] = [];
    const channels: { onmessage: (m: unknown) => void }[] = [];
    const h: Invoker = {
      desktop: () => desktop,
      invoke: (cmd, args) => (calls.push([cmd, args]), impl(cmd, args)) as never,
      channel: () => {
        const ch = { onmessage: (_: unknown) => {} };
        channels.push(ch);
        return ch;
      },
    };
    return { h, calls, channels };
  }

  it('answers defaults outside the desktop program without invoking', async () => {
    const { h, calls } = host(false, async () => true);
    const b = new NativeBridge(h);
    expect(await b.init()).toBe(false);
    expect(await b.locate(5)).toEqual({ took_ms: 0, starved: [] });
    expect(await b.clockProbe()).toEqual({ host_ns: 0, seq: 0 });
    expect(await b.loadTimeline({})).toEqual({ generation: '', lanes: [], swapped: [], reopened: [] });
    expect((await b.state()).transport).toBe('stopped');
    expect((await b.stats()).interval_hist).toEqual([]);
    b.subscribe(() => {});
    expect(calls).toEqual([]);
  });

  it('probes once, exactly true, and shares one channel whose refusal reaches every listener', async () => {
    let avail: unknown = 'true';
    const { h, calls, channels } = host(true, async (cmd) => {
      if (cmd === 'engine_available') return avail;
      if (cmd === 'engine_subscribe') throw new Error('no engine');
      return undefined;
    });
    const b = new NativeBridge(h);
    const [x, y] = await Promise.all([b.init(), b.init()]);
    avail = true;
    expect([x, y, await b.init(), b.available]).toEqual([false, false, false, false]);
    const got: EngineMessage[][] = [[], []];
    b.subscribe((m) => {
      got[0].push(m);
      throw new Error('listener bug');
    });
    b.subscribe((m) => got[1].push(m));
    await new Promise((r) => setTimeout(r, 0));
    const err = { type: 'engine.error', code: 'engine_subscribe', message: 'no engine', fatal: false };
    expect(got).toEqual([[err], [err]]);
    expect(calls.filter(([c]) => c === 'engine_subscribe')).toEqual([['engine_subscribe', { channel: channels[0] }]]);
    expect(calls.filter(([c]) => c === 'engine_available')).toHaveLength(1);
    // the channel was forgotten: the next listener opens a new one
    b.subscribe(() => {});
    expect(channels).toHaveLength(2);
  });

  it('runs one timeline load per project at a time', async () => {
    const sim = new SimulatedEngine();
    const a = loadTimelineOnce(sim, 'S', () => ({ length_samples: 10, lanes: [{ kind: 'audio' }] }));
    const b = loadTimelineOnce(sim, 'S', () => ({}));
    expect(a).toBe(b);
    await a;
    expect(sim.calls.filter((c) => c.name === 'loadTimeline')).toHaveLength(1);
  });
});

describe('simulated engine', () => {
  it('publishes anchors on changes and every 250 ms while playing, never two stopped in a row', async () => {
    vi.useFakeTimers();
    try {
      let t = 0;
      const sim = new SimulatedEngine({ available: true, now: () => t });
      const anchors: EngineMessage[] = [];
      sim.subscribe((m) => anchors.push(m));
      const report = await sim.loadTimeline({ generation: 'g1', length_samples: 96_000, lanes: [{ kind: 'audio', device_id: 'dj' }, { kind: 'video', device_id: 'cam' }], bed_lane: {} });
      expect(report).toMatchObject({ generation: 'g1', swapped: [0, 4_294_967_295] });
      expect(report.lanes.map((l) => [l.device_id, l.avail_samples])).toEqual([['dj', 96_000], ['bed', 96_000]]);
      await sim.pause();
      await sim.locate(100);
      await sim.play();
      for (let i = 0; i < 4; i++) {
        t += 250;
        vi.advanceTimersByTime(250);
      }
      await sim.stopAt(48_100);
      t += 250;
      vi.advanceTimersByTime(250);
      t += 250;
      vi.advanceTimersByTime(250);
      const rows = anchors.map((m) => m as EngineAnchor).map((a) => [a.rate, a.pos_samples, a.host_ns / 1e6]);
      expect(rows).toEqual([
        [0, 0, 0],
        [1, 100, 0],
        [1, 12_100, 250],
        [1, 24_100, 500],
        [1, 36_100, 750],
        [1, 48_100, 1000],
        [0, 48_100, 1250],
      ]);
      expect((anchors[0] as EngineAnchor).latency_ns).toBe(1_830_000);
      expect((await sim.state()).buffer_frames).toBe(512);
      await sim.setLowLatency(true);
      expect((await sim.state()).buffer_frames).toBe(256);
      await sim.shutdown();
      expect(await sim.init()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('playback signal', () => {
  function signal() {
    const sent: Record<string, unknown>[] = [];
    const timers: { fn: () => void; ms: number }[] = [];
    let renew: number | undefined;
    let wall = 1_700_000_000_000;
    const debug = vi.fn();
    const deps: SignalDeps = {
      send: async (_p, r) => {
        sent.push(r as never);
        return { renew_within_s: renew };
      },
      wallMs: () => wall,
      setTimeout: (fn, ms) => (timers.push({ fn, ms }), timers.length - 1),
      clearTimeout: (i) => ((timers[i as number].fn = () => {}), undefined),
      debug,
    };
    return { s: new PlaybackSignal(deps), sent, timers, setRenew: (v: number) => (renew = v), setWall: (v: number) => (wall = v), debug };
  }

  it.each([[9, 5000], [60, 20000], [0, 20000], [undefined, 20000]])('renew_within_s %s → %s ms', (r, want) => {
    expect(heartbeatMs(r, 20_000)).toBe(want);
  });

  it.each<[string, Parameters<typeof combine>[0], ReturnType<typeof combine>]>([
    ['any playing', [{ playing: true, preparing: false }, { playing: false, preparing: true }], { playing: true, preparing: false }],
    ['preparing alone', [{ playing: false, preparing: true }, { playing: false, preparing: false }], { playing: false, preparing: true }],
    ['browser owners only count', [{ playing: true, preparing: false }, { playing: false, preparing: true, reader: 'browser' }], { playing: false, preparing: true, reader: 'browser' }],
    ['idle browser owner ignored', [{ playing: true, preparing: false }, { playing: false, preparing: false, reader: 'browser' }], { playing: true, preparing: false }],
  ])('combines: %s', (_, reports, want) => {
    expect(combine(reports)).toEqual(want);
  });

  it('sends changes only, with a rising sequence, a heartbeat from the reply, and playing false on close', async () => {
    const { s, sent, timers, setRenew, setWall } = signal();
    setRenew(9);
    const leaveA = s.report('S', 'mix', null, 'audio', { playing: true, preparing: false });
    const leaveB = s.report('S', 'mix', null, 'pill', { playing: true, preparing: false });
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual([{ playing: true, source: 'mix', context_id: null, sequence: 1_700_000_000_000_000, preparing: false }]);
    expect(timers.at(-1)!.ms).toBe(5000);
    setWall(1_600_000_000_000); // the wall clock stepped back: the sequence still rises
    timers.at(-1)!.fn();
    expect(sent.at(-1)!.sequence).toBe(1_700_000_000_000_001);
    leaveA();
    expect(sent).toHaveLength(2);
    leaveB();
    expect(sent.at(-1)).toMatchObject({ playing: false, preparing: false, sequence: 1_700_000_000_000_002 });
  });

  it('logs a failed send at debug level', async () => {
    const { s, debug } = signal();
    const sig = s as unknown as { deps: SignalDeps };
    sig.deps.send = () => Promise.reject(new Error('down'));
    s.report('S', 'mix', 'ctx', 'a', { playing: true, preparing: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(debug).toHaveBeenCalledWith('usePlaybackSignal: segnale di playback non consegnato', expect.any(Error));
  });
});

describe('engine ownership', () => {
  it('refuses a second borrower and drops the loaded timeline on release', () => {
    const o = new EngineOwnership();
    o.setLoaded('S', 'S#crowd=0:1');
    o.borrow('review');
    expect(() => o.borrow('audition')).toThrow('engine already borrowed by review');
    o.release();
    expect([o.holder, o.loaded]).toEqual([null, null]);
  });

  it('raises the claim event', () => {
    const w = new EventTarget();
    vi.stubGlobal('window', w);
    const got: unknown[] = [];
    w.addEventListener('quarn:claim-playback', (e) => got.push((e as CustomEvent).detail));
    new PlaybackClaims().claim('cuts');
    expect(got).toEqual([{ owner: 'cuts' }]);
    vi.unstubAllGlobals();
  });
});

describe('fallback texts', () => {
  it.each<[string, Parameters<typeof fallbackText>[0], string | null, RegExp | string | null]>([
    ['unavailable', 'unavailable', 'motore nativo non disponibile', "The native audio engine isn't available, so playback uses the browser engine."],
    ['faulted health', 'broken', 'engine_health: motore guasto', /^The native audio engine stopped working/],
    ['degraded device', 'degraded', 'engine-health: motore degradato', 'The audio device is being reconfigured. Playback recovers on its own in a moment.'],
    ['device silent', 'degraded', 'ENGINE_HEALTH: il dispositivo audio non risponde', /isn't responding/],
    ['render panic with hyphen', 'broken', 'render-panic: boom', /crashed/],
    ['load', 'broken', 'engine_load_timeline: x', /couldn't load the mix/],
    ['locate', 'broken', 'engine_locate: timeout', /stopped responding/],
    ['scrub', 'degraded', 'engine_scrub: x', /A scrub didn't reach/],
    ['stop at', 'degraded', 'engine_stop_at: x', /may play on/],
    ['channel', 'degraded', 'engine_set_channel: x', /A mixer change didn't reach/],
    ['master', 'degraded', 'engine_set_master: x', /crowd bus/],
    ['focus', 'degraded', 'engine_set_meter_focus: x', /meters couldn't switch/],
    ['rate', 'broken', 'timeline_sample_rate: 44100', /sample rate/],
    ['dropped', 'degraded', 'events_dropped: 44', /skipped some status updates/],
    ['lanes cap', 'degraded', 'lanes_cap: 129', /more channels/],
    ['lane id', 'degraded', 'lane_id: 7', /doesn't have/],
    ['other health broken', 'broken', 'engine_health: sconosciuto', /^The native audio engine stopped working/],
    ['swapped and reopened', 'degraded', "2 lane sostituite, 1 riaperte all'ultimo caricamento", '2 lanes swapped and 1 lane reopened on the last load.'],
    ['swapped only', 'degraded', "1 lane sostituite all'ultimo caricamento", '1 lane swapped on the last load.'],
    ['reopened only', 'degraded', "3 riaperte all'ultimo caricamento", '3 lanes reopened on the last load.'],
    ['unknown broken', 'broken', 'weird: thing', /^The native audio engine stopped, so/],
    ['unknown degraded', 'degraded', 'weird', /hit a problem/],
    ['unknown ok', 'ok', 'weird', 'The audio engine reported a problem. Restart Ruxo if playback sounds wrong.'],
    ['no detail', 'broken', null, null],
  ])('%s', (_, state, detail, want) => {
    const t = fallbackText(state, detail);
    if (want instanceof RegExp) expect(t).toMatch(want);
    else expect(t).toBe(want);
  });

  it('replays a request made while starting, and switches for good on a fatal problem', () => {
    const replayed: unknown[] = [];
    const stored = new Map<string, string>();
    const deps = {
      storage: { setItem: (k: string, v: string) => void stored.set(k, v) },
      nowIso: () => '2026-06-01T20:00:00.000Z',
      clearLoaded: vi.fn(),
      replayOnLegacy: (r: unknown) => replayed.push(r),
      stopPlayback: vi.fn(),
    };
    const a = new PlayerSelection('native', deps);
    a.remember({ positionS: 12, playing: true });
    a.initDone(false);
    expect([a.kind, a.health, a.text(), replayed]).toEqual(['legacy', 'unavailable', "The native audio engine isn't available, so playback uses the browser engine.", [{ positionS: 12, playing: true }]]);

    const b = new PlayerSelection('native', deps);
    b.initDone(true);
    b.message({ type: 'engine.error', code: 'engine_scrub', message: 'late', fatal: false });
    expect([b.kind, b.health, b.detail]).toEqual(['native', 'degraded', 'engine_scrub: late']);
    b.message({ type: 'engine.health', health: 'faulted' });
    expect([b.kind, b.health, b.detail]).toEqual(['legacy', 'broken', 'engine_health: motore guasto']);
    expect(JSON.parse(stored.get(LAST_FAULT_KEY)!)).toEqual({ reason: 'engine_health: motore guasto', at: '2026-06-01T20:00:00.000Z' });
    expect(deps.clearLoaded).toHaveBeenCalledTimes(1);
    b.commandFailed('engine_play', new Error('x'));
    expect(b.detail).toBe('engine_health: motore guasto');
  });
});

describe('signatures', () => {
  const doc = {
    audio_sources: [{ device_id: 'dj', source_fingerprint: 'f1', clips: [{ file_name: 'a.wav' }, { file_name: 'b.wav' }] }],
    cameras: [
      { device_id: 'b', clips: [{ file_name: 'c.mov', rotation: 90 }] },
      { device_id: 'a', clips: [{ file_name: 'd.mov', rotation: 360 }] },
    ],
    sync_data: { synced: true, corvane_run_id: 'r1', offsets: { b: 1.5, a: 0 } },
    sources: [{ id: 's1', kind: 'card', path: '/v', clips: [{ name: 'x' }, { name: 'w' }], clip_locations: { x: 1, w: 2 }, clip_proxies: { x: { b: 1, a: 2 } } }],
  };
  it('does not depend on the order of lists and keys', () => {
    const shuffled = {
      ...doc,
      cameras: [...doc.cameras].reverse(),
      sync_data: { ...doc.sync_data, offsets: { a: 0, b: 1.5 } },
      sources: [{ ...doc.sources[0], clips: [{ name: 'w' }, { name: 'x' }], clip_locations: { w: 2, x: 1 }, clip_proxies: { x: { a: 2, b: 1 } } }],
    };
    expect(projectSourceSignature(shuffled)).toBe(projectSourceSignature(doc));
    expect(projectSourceSignature({ ...doc, sync_data: { ...doc.sync_data, corvane_run_id: 'r2' } })).not.toBe(projectSourceSignature(doc));
    expect(projectSourceSignature(doc)).toContain('b/c.mov:90');
    expect(projectSourceSignature(doc)).not.toContain('d.mov');
  });

  it('keys timelines, channel lists and the crowd', () => {
    expect(timelineKey('S', true)).toBe('S#crowd=1:1');
    expect([needsReloadForChannels('1,2', '2'), needsReloadForChannels('1,2', '2,3')]).toEqual([false, true]);
    const crowd = { source_device: 'cam', intensity: 'high', swells: true, beds: [{ sample_id: 's', t_drop_sec: 1, pre_sec: 2, post_sec: 3, peak_gain_db: -6 }], extra: ['x'] };
    expect(crowdSignature(crowd, { feature: true, primary: true })).toBe('cam|high|on|s:1:2:3:-6:2:2.5:linear|x|1|');
    expect(crowdSignature(crowd, { feature: false, primary: false })).toBe('|normal|off|||0|');
    // the document's form {enabled}: turning the swell off is a change the engine must hear
    expect([true, false].map((enabled) => crowdSignature({ ...crowd, swells: { enabled } }, { feature: true, primary: false }).split('|')[2])).toEqual(['on', 'off']);
  });
});

describe('mini player', () => {
  function setup() {
    vi.useFakeTimers();
    const f = fakeClockDeps();
    const clock = new TransportClock(f.deps);
    const sim = new SimulatedEngine({ available: true });
    const ownership = new EngineOwnership();
    const claims = new PlaybackClaims();
    const mp = new MiniPlayer({ clock, bridge: sim, ownership, claims });
    const detach = mp.attach();
    return { f, clock, sim, ownership, claims, mp, detach };
  }
  afterEach(() => vi.useRealTimers());

  it('plays only when every condition holds and shows whole seconds', async () => {
    const { f, clock, sim, ownership, mp } = setup();
    await sim.init();
    mp.setProject('S', 48_000 * 100);
    clock.owner = 'S';
    ownership.setLoaded('S');
    mp.message({ type: 'engine.anchor', pos_samples: 48_000 * 10, host_ns: 1, latency_ns: 0, rate: 1, seq: 1 });
    f.advance(700);
    mp.refresh();
    expect(mp.get()).toEqual({ playing: true, position: 10, progress: 0.1, pausedByPill: false, preparing: false });
    // no anchor for 1,050 ms: the watch re-evaluates and the clock is stale
    f.advance(400);
    vi.advanceTimersByTime(1050);
    expect(mp.get().playing).toBe(false);
    mp.message({ type: 'engine.anchor', pos_samples: 48_000 * 11, host_ns: 1, latency_ns: 0, rate: 1, seq: 2 });
    expect(mp.get().playing).toBe(true);
    ownership.borrow('review');
    expect(mp.get().playing).toBe(false);
    ownership.release();
    expect(mp.get().playing).toBe(false); // the timeline must be loaded again
    ownership.setLoaded('S');
    mp.message({ type: 'engine.error', code: 'render_panic', message: 'x', fatal: true } as EngineMessage);
    expect([mp.get().playing, ownership.loaded]).toEqual([false, null]);
  });

  it('pauses, remembers it for 1 s without confirmation, and plays again', async () => {
    const { clock, sim, ownership, claims, mp } = setup();
    await sim.init();
    mp.setProject('S', 0);
    clock.owner = 'S';
    ownership.setLoaded('S');
    mp.message({ type: 'engine.anchor', pos_samples: 0, host_ns: 1, latency_ns: 0, rate: 1, seq: 1 });
    const claimed: string[] = [];
    claims.subscribe((o) => claimed.push(o));
    await mp.pause();
    expect([claimed, sim.calls.at(-1)!.name, mp.get().pausedByPill]).toEqual([['mini-player'], 'pause', true]);
    // the engine never confirms: after 1 s the pill forgets it paused
    vi.advanceTimersByTime(1000);
    expect(mp.get().pausedByPill).toBe(false);
    await mp.play();
    expect(sim.calls.at(-1)!.name).toBe('pause');

    mp.message({ type: 'engine.anchor', pos_samples: 0, host_ns: 1, latency_ns: 0, rate: 1, seq: 2 });
    await mp.pause();
    mp.message({ type: 'engine.anchor', pos_samples: 0, host_ns: 1, latency_ns: 0, rate: 0, seq: 3 });
    vi.advanceTimersByTime(1000);
    expect(mp.get().pausedByPill).toBe(true);
    expect(pillVisible('Sync', mp.get(), 'mini-player')).toBe(true);
    expect(pillVisible('Audio', mp.get(), 'mini-player')).toBe(false);
    await mp.play();
    expect([sim.calls.at(-1)!.name, mp.get().preparing]).toEqual(['play', true]);
    mp.message({ type: 'engine.anchor', pos_samples: 0, host_ns: 1, latency_ns: 0, rate: 1, seq: 4 });
    expect(mp.get().preparing).toBe(false);
    claims.claim('cuts');
    expect(mp.get().pausedByPill).toBe(false);
  });

  it('titles the pill with the track under the position, else the session source', () => {
    const doc = {
      tracks: [
        { source: 'catalog', title: 'Long', artist: 'A', start_time: 0, end_time: 100 },
        { source: 'catalog', title: 'Short', artist: 'B', start_time: 40, end_time: 70 },
        { source: 'manual', title: 'Mine', start_time: 0, end_time: 100 },
      ],
      audio_sources: [{ device_id: 'zoom', name: 'Zoom F6', model: 'Unknown' }],
      cameras: [{ device_id: 'cam', name: 'A7S', model: 'ILCE-7SM3' }],
      sync_data: { corvane_master: 'cam' },
    };
    expect(miniTitle(doc, 56)).toEqual({ title: 'Short', artist: 'B' });
    expect(miniTitle(doc, 100)).toEqual({ title: 'Camera · A7S', artist: 'ILCE-7SM3' });
    expect(miniTitle({ ...doc, session_source_device: 'zoom' }, 100)).toEqual({ title: 'DJ feed · Zoom F6', artist: null });
  });
});
