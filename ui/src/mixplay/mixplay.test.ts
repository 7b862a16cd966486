import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TransportClock } from '../engine/clock';
import { EngineOwnership } from '../engine/playback';
import { BED_LANE_ID } from '../engine/types';
import { MixController, type MixDocument } from './controller';
import { laneMap, type Timeline } from './lanes';
import { ListenQueue, planListen } from './listen';
import { NowPlaying } from './nowplaying';
import { recordingBridge } from './testing';
import { channelConform, channelTrouble, clipConform, crowdBusText, missingCrowdSamples } from './status';

const timeline = (over: Partial<Timeline> = {}): Timeline => ({
  sample_rate: 48_000,
  lanes: [
    { lane_id: 1, device_id: 'desk', kind: 'audio', clips: [] },
    { lane_id: 2, device_id: 'cam', kind: 'audio', clips: [] },
  ],
  skipped: [],
  ...over,
});

const ch = (enabled: boolean, gain_db = 0) => ({ enabled, gain_db, eq: [] });
const doc = (room = false): MixDocument => ({ version: 1, venue: 'club', channels: { desk: ch(true), cam: ch(true), room: ch(room) } });

function controller(over: Partial<ConstructorParameters<typeof MixController>[0]> = {}, tl: Timeline = timeline()) {
  const rb = recordingBridge();
  const fetches: number[] = [];
  const c = new MixController({
    project: 'Night',
    bridge: rb.bridge,
    clock: new TransportClock({ now: () => 0, requestFrame: () => 0, cancelFrame: () => {} }),
    ownership: new EngineOwnership(),
    timeline: async (_p, rev) => {
      fetches.push(rev);
      return tl;
    },
    listen: async () => ({ accepted: true, moved: 0 }),
    ...over,
  });
  return { c, rb, fetches };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('mix controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads once, pushes each channel and the master, then sends fader moves without reloading', async () => {
    const { c, rb } = controller();
    c.setDocument(doc());
    expect(await c.load()).toBe(true);
    expect(rb.names()).toEqual(['engine_load_timeline', 'engine_set_channel', 'engine_set_channel', 'engine_set_master']);
    rb.calls.length = 0;
    for (let i = 1; i <= 10; i++) c.setDocument({ ...doc(), channels: { ...doc().channels, desk: ch(true, -i / 2) } });
    // a repeat of the same value is skipped
    c.setDocument({ ...doc(), channels: { ...doc().channels, desk: ch(true, -5) } });
    await flush();
    expect(rb.count('engine_set_channel')).toBe(10);
    expect(rb.count('engine_load_timeline')).toBe(0);
    expect(rb.calls[9][1]).toEqual({
      lane_id: 1,
      params: { enabled: true, mute: false, solo: false, gain_db: -5, trim_db: 0, limiter_db: null, pan: 0, fold_mono: false, eq: [] },
    });
  });

  it('reloads when a channel the timeline lacked is enabled', async () => {
    const tl = timeline({ lanes: [...timeline().lanes!, { lane_id: 3, device_id: 'room', kind: 'audio', clips: [] }] });
    const { c, rb } = controller({}, tl);
    c.setDocument(doc(false));
    await c.load();
    rb.calls.length = 0;
    c.setDocument(doc(true));
    await vi.runAllTimersAsync();
    expect(rb.count('engine_load_timeline')).toBe(1);
  });

  it('reloads once, 500 ms after the last of two crowd edits', async () => {
    const { c, rb } = controller({ crowdFlag: true });
    const base = { ...doc(), crowd: { source_device: null, intensity: 'normal', beds: [] } };
    c.setDocument(base);
    await c.load();
    rb.calls.length = 0;
    c.setDocument({ ...base, crowd: { ...base.crowd, intensity: 'hype' } });
    await vi.advanceTimersByTimeAsync(300);
    c.setDocument({ ...base, crowd: { ...base.crowd, intensity: 'subtle' } });
    await vi.advanceTimersByTimeAsync(499);
    expect(rb.count('engine_load_timeline')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(rb.count('engine_load_timeline')).toBe(1);
  });

  it('refuses a 44,100 Hz timeline: degraded with its text, no play', async () => {
    const { c, rb } = controller({}, timeline({ sample_rate: 44_100 }));
    c.setDocument(doc());
    await c.play();
    expect(c.getSnapshot().health).toMatchObject({ state: 'degraded', detail: "timeline_sample_rate: timeline a 44100 Hz, il motore e' a 48000" });
    expect(c.getSnapshot().state).toBe('idle');
    expect(rb.names()).toEqual([]);
  });

  it('locates at 0 without an anchor before playing; a queued play dropped by leaving', async () => {
    const { c, rb } = controller();
    c.setDocument(doc());
    await c.play();
    expect(rb.names().filter((n) => !n.startsWith('engine_set'))).toEqual(['engine_load_timeline', 'engine_locate', 'engine_play']);
    expect(rb.calls.find((x) => x[0] === 'engine_locate')![1]).toEqual({ samples: 0 });
    expect(c.getSnapshot().state).toBe('playing');
    rb.calls.length = 0;
    const p = c.play(5);
    c.setActive(false);
    await p;
    expect(rb.count('engine_play')).toBe(0);
  });

  it.each([
    ['engine_play', true],
    ['engine_locate', true],
    ['engine_scrub', false],
    ['engine_stop_at', false],
  ])('a rejected %s is fatal=%s with the command as code', async (cmd, fatal) => {
    const onFatal = vi.fn();
    const { c, rb } = controller({ onFatal });
    c.setDocument(doc());
    rb.reject.set(cmd, 'kaputt');
    if (cmd === 'engine_scrub') await c.scrub(1);
    else if (cmd === 'engine_stop_at') await c.stopAt(1);
    else await c.play(1);
    expect(c.getSnapshot().health).toMatchObject({ state: fatal ? 'broken' : 'degraded', detail: `${cmd}: kaputt` });
    expect(onFatal).toHaveBeenCalledTimes(fatal ? 1 : 0);
    // a broken health stays broken after a non-fatal failure
    if (fatal) {
      rb.reject.set('engine_scrub', 'x');
      await c.scrub(2);
      expect(c.getSnapshot().health.state).toBe('broken');
    }
  });

  it('turns engine health and lane messages into state', async () => {
    const { c, rb } = controller({ crowdFlag: true });
    c.setDocument({ ...doc(), crowd: { beds: [], bus_gain_db: 0 } });
    await c.load();
    rb.emit({ type: 'engine.health', health: 'degraded', detail: 'stale' } as never);
    expect(c.getSnapshot().health).toMatchObject({ state: 'stale', detail: 'engine_health: il dispositivo audio non risponde' });
    rb.emit({ type: 'engine.health', health: 'ok' });
    expect(c.getSnapshot().health.state).toBe('ok');
    rb.emit({ type: 'engine.lane', lane_id: 2, state: 'volume' });
    expect(c.getSnapshot().stalled).toEqual(['cam']);
  });

  it('retries a generation change at 1, 2, 4, 8, then every 15 s', async () => {
    let fail = true;
    const { c, fetches } = controller({
      timeline: async () => {
        fetches.push(0);
        if (fail) throw new Error('down');
        return timeline();
      },
    });
    c.setDocument(doc());
    c.setGeneration(2);
    const at: number[] = [];
    let t = 0;
    for (const step of [1_000, 2_000, 4_000, 8_000, 15_000, 15_000]) {
      await vi.advanceTimersByTimeAsync(step);
      t += step;
      at.push(fetches.length);
    }
    expect(at).toEqual([2, 3, 4, 5, 6, 7]);
    fail = false;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(c.getSnapshot().loaded).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetches.length).toBe(8);
  });

  it('releases its listen window once when another screen borrows the engine', async () => {
    const bodies: Record<string, unknown>[] = [];
    const ownership = new EngineOwnership();
    const pending = { start_sample: 0, length_samples: 48_000 * 60, state: 'pending', path: '/c/desk.raw' };
    const tl = timeline({ lanes: [{ lane_id: 1, device_id: 'desk', kind: 'audio', clips: [pending] }] });
    const listen = async (_p: string, b: unknown) => (bodies.push(b as never), { accepted: true, moved: 1 });
    const { c } = controller({ ownership, listen }, tl);
    c.setDocument(doc());
    await c.play();
    await flush();
    expect(bodies).toEqual([expect.objectContaining({ audible_lanes: ['desk'], playing: true })]);
    ownership.borrow('sync-review');
    await flush();
    expect(bodies[1]).toMatchObject({ audible_lanes: [], generation: null, playing: false });
    // pausing afterwards sends no second release
    await c.pause();
    await flush();
    expect(bodies).toHaveLength(2);
  });

  it('moves the meter focus to the last acquired device and back to null', async () => {
    const { c, rb } = controller();
    c.setDocument(doc());
    await c.load();
    rb.calls.length = 0;
    const a = c.acquireMeter('desk');
    const b = c.acquireMeter('__crowd_bed__');
    b();
    a();
    await flush();
    expect(rb.calls.map((x) => (x[1] as { lane_id: unknown }).lane_id)).toEqual([1, BED_LANE_ID, null]);
  });
});

describe('lanes and status', () => {
  it('joins report lanes by device: mix devices, video never over audio, the bed lane, excluded', () => {
    const tl: Timeline = {
      lanes: [
        { lane_id: 1, device_id: 'zoomL', mix_device_id: 'zoom', kind: 'audio' },
        { lane_id: 2, device_id: 'zoomR', mix_device_id: 'zoom', kind: 'audio' },
        { lane_id: 3, device_id: 'cam', kind: 'video' },
        { lane_id: 4, device_id: 'cam', kind: 'audio' },
      ],
      skipped: [{}, {}],
    };
    const lane = (lane_id: number, device_id: string) => ({ lane_id, device_id, state: 'ready', avail_samples: 0, xruns: 0, error: null });
    const m = laneMap({ generation: 'g', lanes: [lane(1, 'zoomL'), lane(2, 'zoomR'), lane(4, 'cam'), lane(3, 'cam'), lane(BED_LANE_ID, '')], swapped: [], reopened: [] }, tl);
    expect(Object.fromEntries(m.lanes)).toEqual({ zoom: [1, 2], cam: [4], __crowd_bed__: [BED_LANE_ID] });
    expect(m.excluded).toBe(2);
  });

  it.each([
    [{ format: 's24le', state: 'ready', channels: 2 }, 'usable'],
    [{ format: 's24le', state: 'ready', channels: 0 }, 'not_conformed'],
    [{ format: 's24le', state: 'ready', channels: 9 }, 'not_conformed'],
    [{ format: 'wav', state: 'ready' }, 'usable'],
    [{ format: 'f32le', state: 'growing', channels: 1 }, 'conforming'],
    [{ format: 'proxy', state: 'ready' }, 'not_conformed'],
    [{ format: 's24le', state: 'pending', channels: 2 }, 'not_conformed'],
    [{ format: 's24le', state: 'missing', channels: 2 }, 'not_conformed'],
    [{ format: 's24le', state: 'failed', channels: 2 }, 'failed'],
  ])('clip %j is %s', (clip, want) => expect(clipConform(clip)).toBe(want));

  it('channel conform, trouble, crowd bus and missing samples', () => {
    expect(channelConform([{ state: 'failed' }, { format: 'wav', state: 'growing' }])).toBe('conforming');
    expect(channelConform([{ format: 'wav', state: 'ready' }])).toBeNull();
    const chans = { a: { enabled: true }, b: { enabled: true }, c: { enabled: false } };
    const states = { a: 'growing', b: 'io', c: 'failed' };
    expect(channelTrouble(chans, states, false)).toEqual({ stalled: ['b'], pending: [] });
    expect(channelTrouble(chans, states, true)).toEqual({ stalled: ['b'], pending: ['a'] });
    expect(crowdBusText('volume')).toBe("the drive with the samples isn't mounted");
    expect(crowdBusText('ready')).toBeNull();
    expect(missingCrowdSamples(['user/ab12', 'ab12', 'zz'], ['/v/crowd/user/ab12.wav'])).toEqual(['zz']);
    expect(missingCrowdSamples(['ab12'], ['/v/xab12.wav'])).toEqual(['ab12']);
  });
});

describe('listen requests', () => {
  const S = 48_000;
  const tl = (clips: Record<string, unknown>[]): Timeline => ({ lanes: [{ device_id: 'desk', kind: 'audio', clips }] });

  it.each([
    ['ends at the position', { start_sample: 0, length_samples: 10 * S, state: 'pending' }, 0],
    ['starts at the window end', { start_sample: 40 * S, length_samples: S, state: 'pending' }, 0],
    ['lies inside, pending', { start_sample: 15 * S, length_samples: S, state: 'pending' }, 1],
    ['is ready', { start_sample: 10 * S, length_samples: S, state: 'ready' }, 0],
    ['is growing, covered', { start_sample: 10 * S, length_samples: 60 * S, state: 'growing', frames_written: 30 * S }, 0],
    ['is growing, short', { start_sample: 10 * S, length_samples: 60 * S, state: 'growing', frames_written: 29 * S }, 1],
    ['is a growing listen file', { start_sample: 10 * S, length_samples: S, state: 'growing', frames_written: S, path: '/c/listen/a.raw' }, 1],
  ])('window: a clip that %s gives %s entries', (_n, clip, n) => {
    expect(planListen(tl([clip]), 'g', ['desk'], 10 * S).entries).toHaveLength(n);
  });

  it('one in flight: two more while it runs send one more, the newer; a settled key releases', async () => {
    const bodies: Record<string, unknown>[] = [];
    let release!: () => void;
    const q = new ListenQueue('Night', {
      send: (_p, b) => {
        bodies.push(b as never);
        return bodies.length === 1 ? new Promise((ok) => (release = () => ok({ accepted: true, moved: 0 }))) : Promise.resolve({ accepted: true, moved: 1 });
      },
      wallMs: () => 1,
      onReload: () => {},
    });
    const plan = (pos: number) => planListen(tl([{ start_sample: pos, length_samples: S, state: 'pending', path: `f${pos}` }]), 'g', ['desk'], pos);
    q.release(); // never a release first
    q.request(plan(0), 'g', 0, true);
    q.request(plan(S), 'g', S, true);
    q.request(plan(2 * S), 'g', 2 * S, true);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(bodies.map((b) => b.position_samples)).toEqual([0, 2 * S]);
    expect(bodies[1].sequence).toBeGreaterThan(bodies[0].sequence as number);
    // the first answer settled its key: asking for it again releases
    q.request(plan(0), 'g', 0, false);
    await new Promise((r) => setTimeout(r, 0));
    expect(bodies[2]).toMatchObject({ audible_lanes: [], generation: null, playing: false, position_samples: 0 });
  });
});

describe('now playing', () => {
  it('keeps the latest shown player on top and sends its state on change', () => {
    const sent: unknown[] = [];
    const np = new NowPlaying((s) => sent.push(s));
    const player = (title: string) => {
      let playing = false;
      return { title: () => title, playing: () => playing, play: vi.fn(() => (playing = true)), pause: vi.fn(() => (playing = false)) };
    };
    const a = player('A');
    const b = player('B');
    np.register(a);
    const offB = np.register(b);
    np.media('toggle');
    np.changed();
    np.media('play'); // ignored while playing
    expect(b.play).toHaveBeenCalledTimes(1);
    offB();
    const offA = np.register(a);
    offA();
    expect(sent).toEqual([
      { available: true, title: 'A', playing: false },
      { available: true, title: 'B', playing: false },
      { available: true, title: 'B', playing: true },
      { available: true, title: 'A', playing: false },
      { available: false, title: '', playing: false },
    ]);
  });
});

describe('web-view player graph', async () => {
  const { channelGraph, MASTER_GRAPH } = await import('./webplayer');
  it('HP q 0.707 → Q −3.01 dB; no limiter node when off; master −6 dB then a −1 dB limiter', () => {
    const g = channelGraph({ enabled: true, gain_db: -3, trim_db: 1, pan: 0.5, limiter_db: null, eq: [{ type: 'highpass', freq: 80, q: 0.707 }, { type: 'peaking', freq: 1000, q: 2, gain_db: 3 }] });
    expect(g[0]).toMatchObject({ node: 'biquad', type: 'highpass', frequency: 80 });
    expect((g[0] as { Q: number }).Q).toBeCloseTo(-3.01, 2);
    expect((g[1] as { Q: number }).Q).toBe(2);
    expect(g.map((n) => n.node)).toEqual(['biquad', 'biquad', 'panner', 'gain']);
    expect(g[3]).toEqual({ node: 'gain', db: -2 });
    const lim = channelGraph({ enabled: true, gain_db: 0, limiter_db: -1, eq: [] });
    expect(lim[0]).toEqual({ node: 'compressor', threshold: -1, ratio: 20, knee: 0, attack: 0.003, release: 0.05 });
    expect(MASTER_GRAPH).toEqual([
      { node: 'gain', db: -6 },
      { node: 'compressor', threshold: -1, ratio: 20, knee: 0, attack: 0.003, release: 0.25 },
    ]);
  });
});
