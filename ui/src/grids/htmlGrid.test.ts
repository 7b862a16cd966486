import { describe, expect, it } from 'vitest';
import { clockMode, decide, freshMemory, pickLive, type ElementView, type PassContext } from './htmlSync';
import { clipped, dbText, meterLabel, restingMeter, stepMeter, zone } from './meterModel';
import { poolPlan, sourceTarget } from './pool';
import { kindBadge, needsNativeDecoding } from './sourceKind';
import { VideoStatsCounter } from './videoStats';

const view = (over: Partial<ElementView> = {}): ElementView => ({ currentTime: 10, paused: false, seeking: false, readyState: 4, playbackRate: 1, ...over });
const ctx = (over: Partial<PassContext> = {}): PassContext => ({
  target: 10,
  playing: true,
  scrubbing: false,
  live: true,
  focused: false,
  now: 10_000,
  clock: 'ok',
  budget: { big: 2 },
  ...over,
});
const placed = () => ({ ...freshMemory('k'), positioned: true });

describe('one element in a pass', () => {
  it.each([
    // playing and live: rate nudges by drift
    ['in step', view({ currentTime: 10.04 }), ctx(), { play: true, rate: 1 }],
    ['a little ahead', view({ currentTime: 10.1 }), ctx(), { play: true, rate: 0.96 }],
    ['a little behind', view({ currentTime: 9.9 }), ctx(), { play: true, rate: 1.04 }],
    ['ahead', view({ currentTime: 10.3 }), ctx(), { play: true, rate: 0.9 }],
    ['behind', view({ currentTime: 9.7 }), ctx(), { play: true, rate: 1.1 }],
    ['far off', view({ currentTime: 11 }), ctx(), { play: true, rate: 1, seek: { to: 10, fast: true, big: true } }],
    ['far off, on air: exact seek', view({ currentTime: 11 }), ctx({ focused: true }), { play: true, rate: 1, seek: { to: 10, fast: false, big: true } }],
    ['far off, budget spent', view({ currentTime: 11 }), ctx({ budget: { big: 0 } }), { play: true, rate: 1 }],
    ['seeking', view({ currentTime: 11, seeking: true }), ctx(), { play: true }],
    ['buffering', view({ readyState: 2, currentTime: 12 }), ctx(), { play: true, rate: 1 }],
    ['no target', view(), ctx({ target: null }), { play: false }],
    ['given up', view(), ctx({ clock: 'gave-up' }), { play: false }],
    ['stale: transport only', view({ currentTime: 12 }), ctx({ clock: 'stale' }), { play: true }],
    ['at 0 with a target', view({ currentTime: 0 }), ctx({ target: 3 }), { seek: { to: 3, fast: true, big: true } }],
    // stopped
    ['stopped, off', view({ currentTime: 10.2 }), ctx({ playing: false }), { play: false, seek: { to: 10, fast: true, big: false } }],
    ['stopped, close', view({ currentTime: 10.04 }), ctx({ playing: false }), { play: false }],
    ['scrubbing, not focused', view({ currentTime: 12 }), ctx({ playing: false, scrubbing: true }), { play: false }],
    ['scrubbing, focused', view({ currentTime: 12 }), ctx({ playing: false, scrubbing: true, focused: true }), { play: false, seek: { to: 10, fast: false, big: true } }],
    ['thumbnail while playing', view({ currentTime: 9 }), ctx({ live: false }), { play: false, seek: { to: 10, fast: true, big: true } }],
  ] as [string, ElementView, PassContext, object][])('%s', (_, v, c, want) => {
    expect(decide(v, placed(), c)).toEqual(want);
  });

  it('positions a new element exactly once it has metadata and no running seek', () => {
    const m = freshMemory('A:0:src');
    expect(decide(view({ readyState: 0, currentTime: 0 }), m, ctx())).toEqual({});
    expect(decide(view({ seeking: true, currentTime: 0 }), m, ctx())).toEqual({});
    expect(decide(view({ currentTime: 0 }), m, ctx({ focused: true }))).toEqual({ seek: { to: 10, fast: false, big: true }, rate: 1, play: true });
    expect(m.positioned).toBe(true);
    // a thumbnail waits 1,000 ms after its last seek
    const t = { ...freshMemory('B'), lastSeekAt: 9_500 };
    expect(decide(view({ currentTime: 0 }), t, ctx({ live: false }))).toEqual({});
    expect(decide(view({ currentTime: 0 }), t, ctx({ live: false, now: 10_500 }))).toMatchObject({ seek: { to: 10 }, play: false });
  });

  it('big-seeks a buffering element after 2,500 ms', () => {
    const m = placed();
    decide(view({ readyState: 2, currentTime: 12 }), m, ctx({ now: 0 }));
    expect(decide(view({ readyState: 2, currentTime: 12 }), m, ctx({ now: 2_499 })).seek).toBeUndefined();
    expect(decide(view({ readyState: 2, currentTime: 12 }), m, ctx({ now: 2_500 })).seek).toEqual({ to: 10, fast: false, big: true });
  });

  it('spends at most two big seeks per pass across the cameras', () => {
    const budget = { big: 2 };
    const seeks = Array.from({ length: 5 }, () => decide(view({ currentTime: 30 }), placed(), ctx({ budget })).seek);
    expect(seeks.filter(Boolean)).toHaveLength(2);
  });

  it('seeks a thumbnail at most once a second, and never twice to the same place', () => {
    const m = placed();
    const thumb = (now: number, target: number) => decide(view({ currentTime: 5 }), m, ctx({ live: false, now, target })).seek;
    expect(thumb(0, 10)).toBeDefined();
    expect(thumb(999, 11)).toBeUndefined();
    expect(thumb(1_000, 11)).toBeDefined();
    expect(thumb(2_500, 11.03)).toBeUndefined();
  });

  it('gives up after 5 s of a stale clock and recovers with it', () => {
    expect(clockMode('live', null, 0)).toBe('ok');
    expect(clockMode('stale', 0, 4_999)).toBe('stale');
    expect(clockMode('stale', 0, 5_000)).toBe('gave-up');
    expect(clockMode('live', 0, 9_000)).toBe('ok');
  });

  it('plays the on-air and hovered cameras first, then by weight, never one that needs native decoding', () => {
    const cams = Array.from({ length: 12 }, (_, i) => ({ id: `C${i}`, onAir: i === 11, hovered: i === 10, weight: i === 3 ? 10 : undefined, needsNative: i === 0 }));
    const live = pickLive(cams, 9);
    expect([...live]).toEqual(['C11', 'C10', 'C1', 'C2', 'C4', 'C5', 'C6', 'C7', 'C8']);
    expect(pickLive(cams, 1)).toEqual(new Set(['C11']));
  });
});

describe('pooling', () => {
  const clips = [
    { name: 'A1', startSec: 0, sourceInSec: 0, durationSec: 8 },
    { name: 'A2', startSec: 7.5, sourceInSec: 1, durationSec: 8 },
    { name: 'A3', startSec: 20, sourceInSec: 0, durationSec: 4 },
  ];
  it('arms the hidden element 2 s before the end at the next start plus the overlap', () => {
    expect(poolPlan(clips, 5.9)).toEqual({ index: 0, visibleSlot: 0, armed: null });
    expect(poolPlan(clips, 6)).toEqual({ index: 0, visibleSlot: 0, armed: { slot: 1, index: 1, at: 1.5 } });
    expect(poolPlan(clips, 8)).toEqual({ index: 1, visibleSlot: 1, armed: null });
    expect(poolPlan(clips, 14)).toEqual({ index: 1, visibleSlot: 1, armed: { slot: 0, index: 2, at: 0 } });
    expect(poolPlan(clips, 17).index).toBe(-1);
    expect(sourceTarget(clips, 9)).toEqual({ index: 1, target: 2.5 });
    expect(sourceTarget(clips, 16)).toBeNull();
  });
});

describe('sources', () => {
  it('names the kind of file and what needs native decoding', () => {
    expect(kindBadge('native')?.letter).toBe('N');
    expect(kindBadge('generated-stale')).toEqual({ letter: 'P', tooltip: 'Playing an older 360p proxy. Generate proxies to get the 540p one.' });
    expect(kindBadge('camera-proxy')?.tooltip).toBe('Playing the in-camera proxy');
    expect(needsNativeDecoding({ kind: 'native', playable: false }, {})).toBe(true);
    expect(needsNativeDecoding({ kind: 'native', playable: true }, { webviewPlayable: false })).toBe(false);
    expect(needsNativeDecoding({ kind: 'generated', playable: false }, {})).toBe(false);
    expect(needsNativeDecoding(null, { webviewPlayable: false })).toBe(true);
    expect(needsNativeDecoding(null, { webviewPlayable: false, mixed: true })).toBe(false);
  });
});

describe('video statistics', () => {
  it('keeps the last 60 minutes', () => {
    let now = 0;
    const s = new VideoStatsCounter(() => now);
    for (let m = 0; m < 61; m++) {
      now = m * 60_000 + 5;
      s.count(1, 2, m === 0 ? 1 : 0);
    }
    expect(s.snapshot()).toEqual({ nudgesPerHour: 60, seeksPerHour: 120, bigSeeksPerHour: 0, since: 60_000 });
  });
});

describe('master micro meter', () => {
  it('writes dB texts and zones by peak', () => {
    expect(dbText(-60)).toBe('−∞ dB');
    expect(dbText(-5.96)).toBe('-6.0 dB');
    expect(dbText(0)).toBe('0.0 dB');
    expect([zone(-6.01), zone(-6), zone(-0.01), zone(0)]).toEqual(['ok', 'warn', 'warn', 'clip']);
  });

  it('lets the holds fall 20 dB a second and keeps the clip flag 1,000 ms', () => {
    let r = stepMeter(restingMeter(), [1, 0.5, 0.5, 0.25], 0, 0);
    expect(r.left.hold).toBe(0);
    expect(clipped(r, 999)).toBe(true);
    r = stepMeter(r, [0.001, 0.001, 0.001, 0.001], 500, 0);
    expect(r.left.hold).toBe(-10); // 0 dB less 20 dB/s for 0.5 s: exact
    expect(meterLabel(r, 500)).toBe('Master level: L −∞ dB, R −∞ dB, clipped');
    expect(clipped(r, 1_000)).toBe(false);
    r = stepMeter(r, [0, 0, 0, 0], 4_000, 500);
    expect(r.left.hold).toBe(-60);
  });
});
