import { describe, expect, it } from 'vitest';
import { autoBoost, autoBoostSummary, boostAtDrop, boostBudget, dealSamples, EMPTY_LIBRARY_TEXT, newBoost, NO_DROPS_TEXT, ONLY_APPLAUSE_TEXT, usableSamples, type AutoBoostInput } from './autoboost';
import type { Boost, LibrarySample } from './types';

const s = (id: string, kind = 'cheer'): LibrarySample => ({ id, name: id, kind, size: 'm', duration_sec: 8 });
const edited = (t: number, sample = 'user/z'): Boost => ({ ...newBoost(t, sample, false), user_touched: true, pre_sec: 20 });
const drops = (...ts: number[]) => ts.map((t) => ({ t, score: 1 }));
const lib = [s('c'), s('a'), s('b')];
const input = (over: Partial<AutoBoostInput>): AutoBoostInput => ({ boosts: [], library: lib, drops: [], intensity: 'normal', sessionSec: 5400, windows: [], attempt: 0, ...over });
const run = (over: Partial<AutoBoostInput>) => {
  const r = autoBoost(input(over));
  if (!r.ok) throw new Error(r.text);
  return r;
};

describe('auto boost', () => {
  it.each([
    ['normal over 90 min', 'normal', 5400, [], 0, 12],
    ['two edited boosts leave 10', 'normal', 5400, [], 2, 10],
    ['a last drop past the session end counts', 'hype', 600, [3600], 0, 14],
    ['a short set still gets one', 'subtle', 10, [], 0, 1],
    ['more edited than the budget: none, never negative', 'subtle', 600, [], 3, 0],
  ] as const)('budget: %s', (_n, intensity, session, dropTimes, nEdited, want) =>
    expect(boostBudget(intensity, session, drops(...dropTimes), nEdited)).toBe(want));

  it('places 12 on a 90-minute set and keeps two edited boosts, with 10 new ones', () => {
    const many = drops(...Array.from({ length: 30 }, (_, i) => 100 + i * 150));
    expect(run({ drops: many }).boosts).toHaveLength(12);
    const kept = [edited(40), edited(5000)];
    const r = run({ drops: many, boosts: kept });
    expect(r.boosts.filter((b) => !b.user_touched)).toHaveLength(10);
    expect(r.boosts.filter((b) => b.user_touched)).toEqual(kept);
    expect(r.summary).toBe('10 boosts placed · 2 kept (yours)');
  });

  it('a drop 45 s from an edited boost gets none; 61 s away gets one', () => {
    const r = run({ drops: drops(245, 339), boosts: [edited(200, 'user/a')] });
    expect(r.boosts.map((b) => [b.t_drop_sec, b.user_touched])).toEqual([[200, true], [339, false]]);
  });

  it('higher scores first; an already-loud drop is eased down and goes last', () => {
    const windows = [
      { start_sec: 0, end_sec: 5, kind: 'cheer', confidence: 1, crowd_rms_db: -30 },
      { start_sec: 300, end_sec: 305, kind: 'cheer', confidence: 1, crowd_rms_db: -20 },
      { start_sec: 603, end_sec: 610, kind: 'cheer', confidence: 1, crowd_rms_db: -10 },
    ];
    // budget 1 over 10 minutes of "subtle": the loud drop has the best score but comes last
    const one = run({ intensity: 'subtle', sessionSec: 600, windows, drops: [{ t: 600, score: 9 }, { t: 100, score: 1 }, { t: 302, score: 5 }] });
    expect(one.boosts.map((b) => [b.t_drop_sec, b.peak_gain_db])).toEqual([[302, 0]]);
    const all = run({ sessionSec: 3600, windows, drops: [{ t: 600, score: 9 }, { t: 100, score: 1 }, { t: 302, score: 5 }] });
    expect(all.boosts.map((b) => [b.t_drop_sec, b.peak_gain_db])).toEqual([[100, 0], [302, 0], [600, -4]]);
    expect(all.summary).toBe('3 boosts placed · 1 eased down (crowd already loud there)');
  });

  it.each([
    ['whistles only still place, with whistles', [s('w2', 'whistle'), s('w1', 'whistle'), s('x', 'applause')], ['w1', 'w2']],
    ['whistles and applause left out when a cheer exists', [s('w', 'whistle'), s('x', 'applause'), s('r', 'roar')], ['r']],
  ])('usable samples: %s', (_n, library, want) => expect(usableSamples(library).samples.map((x) => x.id)).toEqual(want));

  it('a whistles-only library still places boosts, with its whistles', () => {
    const r = run({ library: [s('w1', 'whistle'), s('w2', 'whistle')], drops: drops(100, 300) });
    expect(r.boosts.map((b) => [b.t_drop_sec, b.sample_id])).toEqual([[100, 'user/w1'], [300, 'user/w2']]);
  });

  it.each([
    ['empty library', [], drops(10), EMPTY_LIBRARY_TEXT],
    ['applause only', [s('x', 'applause')], drops(10), ONLY_APPLAUSE_TEXT],
    ['no drops: nothing changes', lib, [], NO_DROPS_TEXT],
  ])('refuses: %s', (_n, library, d, text) => expect(autoBoost(input({ library, drops: d, boosts: [edited(5)] }))).toEqual({ ok: false, text }));

  it('deals round-robin from attempt mod count in drop order, skipping edited boosts', () => {
    const bs = [newBoost(300, '', false), edited(200), newBoost(100, '', false), newBoost(400, '', false)];
    const dealt = dealSamples(bs, usableSamples(lib).samples, 998);
    expect(dealt.map((b) => [b.t_drop_sec, b.sample_id])).toEqual([[100, 'user/c'], [200, 'user/z'], [300, 'user/a'], [400, 'user/b']]);
  });

  it('a clicked drop gets the defaults and the sample the deal would give it', () => {
    const bs = dealSamples([newBoost(100, '', false), newBoost(500, '', false), edited(300)], usableSamples(lib).samples, 1);
    const b = boostAtDrop(400, bs, lib, [], 1);
    expect(b).toEqual({ ...newBoost(400, 'user/c', false) });
    expect(dealSamples([...bs, b!], usableSamples(lib).samples, 1).find((x) => x.t_drop_sec === 400)?.sample_id).toBe('user/c');
    expect(boostAtDrop(400, bs, [s('x', 'applause')], [], 1)).toBeNull();
  });

  it('counts placed and dropped against the old boosts within 10 s', () => {
    const old = [newBoost(100, 'user/a', false), newBoost(1000, 'user/a', false), newBoost(2000, 'user/a', false)];
    // budget 2: drops moved by up to 8 s are the same spots; 2000 has no drop any more
    const r = run({ boosts: old, drops: drops(108, 1005, 1500), sessionSec: 600, intensity: 'subtle' });
    expect(r.boosts.map((b) => b.t_drop_sec)).toEqual([108, 1005]);
    expect(r.summary).toBe('No new spots: 1 dropped (out of budget)');
  });

  it.each([
    [[1, 0, 0, 0], '1 boost placed'],
    [[3, 2, 1, 4], '3 boosts placed · 2 kept (yours) · 1 eased down (crowd already loud there) · 4 dropped (out of budget)'],
    [[0, 0, 0, 3], 'No new spots: 3 dropped (out of budget)'],
    [[0, 1, 0, 0], 'No new spots: 1 kept (yours)'],
    [[0, 0, 0, 0], 'No new spots: every drop in budget already has a boost'],
  ])('summary %j', ([n, k, e, d], want) => expect(autoBoostSummary(n, k, e, d)).toBe(want));
});
