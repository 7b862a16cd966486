import { describe, expect, it } from 'vitest';
import type { Result } from '../run/liveResults';
import { displayFrame, setEnd } from './derive';
import { blockBox, blockEnd, laneHeight, lengths, pile, ruler, signedTime, wheelZoom, zoomBadge } from './geometry';
import { clockOff, estimateBias, ghostBars, ghostsOf, nextBias } from './ghosts';
import { clipHash, legendKey, tracePhase } from './legend';
import { audioLaneShowsLive, filterLive } from './liveFilter';
import { animates, landing, sliding } from './motion';
import { anchorsOf, inPile } from './outOfSet';
import { clockTrusted, parkCamera } from './parking';
import { cycle, reviewBarText, reviewTargets } from './reviewCycle';
import { clipTooltip } from './tooltips';

const r = (o: Partial<Result> & { clip_id: string }): Result => ({ device_id: 'cam', clip_name: o.clip_id, status: 'auto_accepted', offset_seconds: 0, offset_frames: 0, duration_seconds: 10, ...o });

describe('derived values', () => {
  const src = [{ device_id: 'zoom' }, { device_id: 'dj' }];
  it.each([
    ['master with a duration', src, 'dj', { dj: 3_600, zoom: 4_000 }, { dj: 250 }, 3_600],
    ['no master: first source plus its positive offset', src, null, { zoom: 100 }, { zoom: 250 }, 110],
    ['no durations, no master', src, null, {}, {}, 0],
    ['master without a duration', src, 'dj', { zoom: 100 }, {}, 0],
    ['first without duration, no master: largest over sources', src, null, { dj: 50 }, { dj: -25 }, 50],
  ])('set end: %s', (_n, s, m, d, o, want) => expect(setEnd(s, m, d, o, 25)).toBe(want));

  it('unhooked clips show at their prior', () => {
    expect(displayFrame(r({ clip_id: 'a', status: 'unhooked', ct_prior_sec: 2, offset_seconds: 9 }), 25)).toBe(50);
    expect(displayFrame(r({ clip_id: 'a', status: 'pending_review', ct_prior_sec: 2, offset_seconds: 9 }), 25)).toBe(225);
  });
});

describe('parking', () => {
  const fps = 25;
  // the tolerance is 3 frames: 2 frames of overlap stay, 4 frames move the lower-ranked clip
  it('a 4-frame overlap is moved beside the nearest-clock anchor, a 2-frame one is tolerated', () => {
    const a = r({ clip_id: 'a', offset_seconds: 0, creation_time: 1_000, standard_score: 9 });
    const b = r({ clip_id: 'b', status: 'pending_review', offset_seconds: 10 - 4 / 25, creation_time: 1_030 });
    expect(parkCamera([a, { ...b, offset_seconds: 10 - 2 / 25 }], fps, new Set()).changed.size).toBe(0);
    const p = parkCamera([a, b], fps, new Set());
    expect(p.changed.get('b')).toMatchObject({ status: 'pending_review', ct_prior_sec: 30, offset_seconds: 30, offset_frames: 750 });
    expect(p.changed.has('a')).toBe(false);
  });
  it('without a clock, or with an untrusted one, the overlapping clip is parked', () => {
    const a = r({ clip_id: 'a', offset_seconds: 0 });
    const b = r({ clip_id: 'b', status: 'pending_review', offset_seconds: 9.8 });
    expect(parkCamera([a, b], fps, new Set()).changed.get('b')!.status).toBe('parked');
    // three clips made a second apart but ten seconds long: the clock is not trusted
    const c = [0, 1, 2].map((i) => r({ clip_id: `c${i}`, offset_seconds: i * 20, creation_time: 1_000 + i }));
    expect(clockTrusted(c)).toBe(false);
    const d = r({ clip_id: 'd', status: 'pending_review', offset_seconds: 5, creation_time: 1_030 });
    expect(parkCamera([...c, d], fps, new Set()).changed.get('d')!.status).toBe('parked');
  });
  it('an overlap within 3 frames is tolerated; live clips are never moved; overlaps shortened to the gap', () => {
    const a = r({ clip_id: 'a', offset_seconds: 0 });
    const b = r({ clip_id: 'b', offset_seconds: 10 - 1 / 25, standard_score: -1 });
    const p = parkCamera([a, b], fps, new Set());
    expect(p.changed.size).toBe(0);
    expect(p.shownDuration.get('a')).toBeCloseTo(10 - 1 / 25);
    const live = parkCamera([a, r({ clip_id: 'l', status: 'pending_review', offset_seconds: 5 })], fps, new Set(['l']));
    expect(live.changed.get('a')!.status).toBe('parked');
    expect(live.changed.has('l')).toBe(false);
  });
});

describe('out of set', () => {
  const D = 3_600;
  const none = { spans: [] as [number, number][] };
  it.each([
    ['timestamp 200 s before the end', r({ clip_id: 'a', status: 'timestamp_positioned', offset_seconds: D - 200 }), D, true],
    ['timestamp 400 s before the end', r({ clip_id: 'a', status: 'timestamp_positioned', offset_seconds: D - 400 }), D, false],
    ['D = 0 piles nothing by position', r({ clip_id: 'a', offset_seconds: 99_999 }), 0, false],
    ['offset at D − 1 s', r({ clip_id: 'a', offset_seconds: D - 1 }), D, true],
    ['offset before D − 1 s', r({ clip_id: 'a', offset_seconds: D - 1.5 }), D, false],
    ['parked', r({ clip_id: 'a', status: 'parked' }), D, true],
    ['unhooked without prior', r({ clip_id: 'a', status: 'unhooked' }), D, true],
    ['unhooked with prior past the end', r({ clip_id: 'a', status: 'unhooked', ct_prior_sec: D + 5 }), D, false],
    ['clock_positioned past the end', r({ clip_id: 'a', status: 'clock_positioned', offset_seconds: D + 5 }), D, false],
  ])('%s', (_n, clip, d, want) => expect(inPile(clip, d, none, false)).toBe(want));

  it('pending_review and failed against the anchors; live clips never pile', () => {
    const anchors = anchorsOf([r({ clip_id: 'x', offset_seconds: 100, duration_seconds: 1_000 })]);
    const seam = (off: number) => r({ clip_id: 's', status: 'pending_review', recovered_via: 'bwf_seam', offset_seconds: off, duration_seconds: 10 });
    expect(inPile(seam(1_098.5), D, anchors, false)).toBe(true);
    expect(inPile(seam(1_099.5), D, anchors, false)).toBe(false);
    expect(inPile(r({ clip_id: 'p', status: 'pending_review', offset_seconds: 500 }), D, anchors, false)).toBe(true);
    expect(inPile(r({ clip_id: 'p', status: 'pending_review', offset_seconds: 150 }), D, anchors, false)).toBe(false);
    expect(inPile(r({ clip_id: 'f', status: 'failed', offset_seconds: 1_221 }), D, anchors, false)).toBe(true);
    expect(inPile(r({ clip_id: 'f', status: 'failed', offset_seconds: 1_219 }), D, anchors, false)).toBe(false);
    expect(inPile(r({ clip_id: 'f', status: 'failed', offset_seconds: -40 }), D, anchors, false)).toBe(true);
    expect(inPile(r({ clip_id: 'q', status: 'parked' }), D, anchors, true)).toBe(false);
  });

  it('live filter: before 0, after the set end and 3-frame overlaps dropped; shown clips widen the end', () => {
    const live = [
      r({ clip_id: 'a', offset_seconds: -1 }),
      r({ clip_id: 'b', offset_seconds: 0 }),
      r({ clip_id: 'c', offset_seconds: 9.8 }),
      r({ clip_id: 'd', offset_seconds: 95 }),
      r({ clip_id: 'e', device_id: 'other', offset_seconds: 9.9 }),
    ];
    const f = filterLive(live, 100, 0, 25);
    expect(f.shown.map((x) => x.clip_id)).toEqual(['b', 'e']);
    expect(filterLive([r({ clip_id: 'd', offset_seconds: 95 })], 100, 110, 25).shown.length).toBe(1);
    expect([audioLaneShowsLive(2, 3), audioLaneShowsLive(3, 3)]).toEqual([false, true]);
  });
});

describe('geometry', () => {
  it('pile: D 3,600 with 3 clips → 180 s; empty pile has no slots', () => {
    expect(pile(3_600, 3)).toEqual({ width: 180, slot: 60 });
    expect(pile(100, 1)).toEqual({ width: 60, slot: 60 });
    expect(pile(3_600, 0)).toEqual({ width: 0, slot: 0 });
  });
  it('lengths and zoom: S 5, pr 1, vw 1,200 → Z 8.43', () => {
    const l = lengths(4, 0, 1_200, 1);
    expect(l.T).toBe(4);
    expect(l.S).toBe(4);
    expect(lengths(5, 0, 1_200, 1).Z).toBeCloseTo(8.4333, 3);
    expect(lengths(0, 0, 1_200, 1).T).toBe(1);
    expect(lengths(7_200, 0, 1_200, 2).Z).toBe(10);
  });
  it('wheel zoom clamps, ignores tiny changes; badge above 1.05', () => {
    expect(wheelZoom(1, -100, 10)).toBeCloseTo(Math.exp(0.6));
    expect(wheelZoom(1, 100, 10)).toBe(1);
    expect(wheelZoom(9.9, -60, 10)).toBe(10);
    expect(wheelZoom(2, 0.001, 10)).toBe(2);
    expect([zoomBadge(1.05), zoomBadge(1.06), zoomBadge(8.433)]).toEqual([null, '1.1×', '8.4×']);
  });
  it('ruler: interval counts; a 2-hour set labelled with hours', () => {
    expect(ruler(100, 1).length - 1).toBe(5);
    expect(ruler(100, 4).length - 1).toBe(10);
    expect(ruler(100, 10).length - 1).toBe(16);
    expect(ruler(7_200, 1).map((t) => t.label)).toEqual(['0:00:00', '0:24:00', '0:48:00', '1:12:00', '1:36:00', '2:00:00']);
    expect(ruler(300, 1)[1].label).toBe('1:00');
  });
  it('lane heights: fit for 6/12/20 lanes in 700 px; presets', () => {
    expect([6, 12, 20].map((n) => laneHeight('fit', 700, n))).toEqual([96, 56, 40]);
    expect(laneHeight('tall', 700, 6)).toBe(140);
  });
  it('blocks: pin at least 14 px without duration; icon rules; cut at the next anchor', () => {
    expect(blockBox(0, null, 1, 1_000)).toMatchObject({ w: 14, pin: true, icon: false });
    expect(blockBox(0, null, 1, 4_000)).toMatchObject({ w: 20, pin: true, icon: true, iconOnly: true });
    expect(blockBox(0, 30, 1, 1_000)).toMatchObject({ pin: false, icon: true, iconOnly: false });
    expect(blockEnd(0, 10, [[5, 20]])).toBe(5);
    expect(blockEnd(0, 10, [[5, 8]])).toBe(10);
  });
});

describe('ghosts', () => {
  const clips = [
    { name: 'A', duration_seconds: 30 },
    { name: 'B', duration_seconds: 300 },
    { name: 'C', duration_seconds: 3 },
    { name: 'D', duration_seconds: 60 },
  ];
  it('estimated ones at their estimate, the rest packed to end at T; bars 4..40', () => {
    const g = ghostsOf(clips, new Set(['D']), [{ clip_name: 'A', est_offset_seconds: 50, confidence: 'high' }, { clip_name: 'B', est_offset_seconds: 5, confidence: 'low' }], 1_000, 0);
    expect(g.map((x) => [x.name, x.start, x.estimated])).toEqual([['A', 50, true], ['C', 997, false], ['B', 697, false]]);
    expect(g[0].tooltip).toBe('A · position estimated from metadata');
    expect([ghostBars(3), ghostBars(30), ghostBars(300)]).toEqual([4, 10, 40]);
    expect(ghostsOf(clips, new Set(), [{ clip_name: 'A', est_offset_seconds: 5 }], 1_000, -20)[0].start).toBe(0);
  });
  it('bias: median from 2 clips, replaced only from 10 s away; clock-off note', () => {
    const est = [{ clip_name: 'a', est_offset_seconds: 10 }, { clip_name: 'b', est_offset_seconds: 20 }, { clip_name: 'c', est_offset_seconds: 30 }];
    const live = [r({ clip_id: 'a', offset_seconds: 15 }), r({ clip_id: 'b', offset_seconds: 40 })];
    expect(estimateBias(live.slice(0, 1), est)).toBeNull();
    expect(estimateBias(live, est)).toBe(12.5);
    expect(nextBias(12.5, 20)).toBe(12.5);
    expect(nextBias(12.5, 22.5)).toBe(22.5);
    expect(nextBias(null, 3)).toBe(3);
    expect(clockOff([{ clip_name: 'a', est_offset_seconds: 0, confidence: 'clock_off' }], false)).toBe(true);
    expect(clockOff([{ clip_name: 'a', est_offset_seconds: 0, confidence: 'clock_off' }], true)).toBe(false);
  });
});

describe('legend, tooltips, review, motion', () => {
  it('hash and trace phase', () => {
    expect(clipHash('a')).toBe(97);
    expect(tracePhase('a')).toBeCloseTo(-2.4);
    expect(clipHash('A001_C002')).toBe(1_673_204_638);
    expect(tracePhase('A001_C002')).toBeCloseTo(-0.4);
  });
  it.each([
    [{ status: 'pending_review' }, false, 'review'],
    [{ status: 'timestamp_positioned', placed_by: 'follows' }, false, 'follows'],
    [{ status: 'timestamp_positioned' }, false, 'mtime'],
    [{ status: 'auto_accepted' }, false, null],
    [{ status: 'auto_accepted' }, true, 'out'],
    [{ status: 'clock_positioned' }, true, 'clock'],
  ])('legend %j in pile %s → %s', (o, p, k) => expect(legendKey(r({ clip_id: 'x', ...o }), p)).toBe(k));
  it('tooltips', () => {
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1', offset_frames: -80, standard_score: 7.25 }), false, 25)).toBe('C1 · auto · −0:03.200 · score 7.3');
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1', offset_frames: 25 * 3_661.5, status: 'manual_override' }), false, 25)).toBe('C1 · edited · +1:01:01.500 · score 0.0');
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1', offset_frames: 0 }), false, 25)).toBe('C1 · auto · 0:00.000 · score 0.0');
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1' }), true, 25)).toBe('C1 · out of set (offset past master end)');
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1', status: 'clockmark_positioned', offset_frames: 4, clockmark_offset_frames: 12 }), false, 25)).toBe('C1 · CLOCKMARK-positioned · 12fr');
    expect(clipTooltip(r({ clip_id: 'x', clip_name: 'C1', status: 'parked' }), true, 25)).toBe('C1 · parked (engine could not place it and has no clock estimate)');
  });
  it('review targets, bar text and wrapping', () => {
    const t = reviewTargets([
      { clip_id: 'b', status: 'pending_review', inSet: true, hasPrior: false, x: 50 },
      { clip_id: 'a', status: 'unhooked', inSet: false, hasPrior: false, x: 900 },
      { clip_id: 'c', status: 'auto_accepted', inSet: true, hasPrior: false, x: 10 },
      { clip_id: 'd', status: 'timestamp_positioned', inSet: false, hasPrior: false, x: 5 },
    ]);
    expect(t.map((x) => x.clip_id)).toEqual(['b', 'a']);
    expect([reviewBarText(1, null), reviewBarText(3, null), reviewBarText(3, 0)]).toEqual(['1 clip needs manual review', '3 clips need manual review', '1 / 3 · ← → to cycle']);
    expect([cycle(null, 3, 1), cycle(null, 3, -1), cycle(2, 3, 1), cycle(0, 3, -1)]).toEqual([0, 2, 0, 2]);
  });
  it('motion: 7 blocks 45 ms apart, 40 within 1,500 ms, reduced 200 ms without delay', () => {
    expect(landing(3, false).delays).toEqual([0, 90, 180]);
    expect(landing(7, false).delays[1]).toBe(45);
    expect(landing(40, false).delays[39]).toBeCloseTo(1_500);
    expect(landing(4, true)).toEqual({ delays: [0, 0, 0, 0], duration: 200 });
    expect(sliding(null, false)).toEqual({ delay: 0, duration: 500 });
    expect(sliding(700, false)).toEqual({ delay: 1_120, duration: 900 });
    expect([animates(0.4, 100, 102), animates(0.4, 100, 104), animates(1, 100, 100)]).toEqual([false, true, true]);
    expect(signedTime(-80, 25)).toBe('−0:03.200');
  });
});
