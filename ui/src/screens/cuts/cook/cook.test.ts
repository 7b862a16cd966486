import { describe, expect, it } from 'vitest';
import type { JobRecord } from '../../../api/client';
import { JobsStore, toStoreJob } from '../../../live/jobsStore';
import type { PlacedClip } from '../model/scope';
import type { Sequence } from '../model/types';
import { CookJobRecord } from './cookJob';
import { applyZoomReport, nextAttempt, onlyZoomChanged, resultText, samePlan, zoomSummary, type CookSettings } from './cookText';
import { barEnergy, mulberry32, previewPlan } from './preview';
import { matchingPreset, normaliseRhythm, PRESETS, presetRhythm, shotRange } from './rhythm';
import { apportion, moveShare, startShares, weakestCoverage } from './shares';

describe('shot lengths', () => {
  // nearest power of two in log2; the eight rhythms where "nearest" by distance would differ are pinned
  it.each([
    [0, 8, 16], [13, 8, 16], [14, 8, 16], [25, 4, 8], [38, 4, 8], [39, 4, 8], [50, 2, 8], [60, 2, 8],
    [63, 2, 8], [64, 2, 8], [75, 1, 4], [88, 1, 4], [89, 1, 4], [90, 1, 2], [100, 1, 2],
  ])('rhythm %d → %d..%d bars', (v, s, l) => expect(shotRange(v)).toEqual([s, l]));
});

describe('presets and rhythm', () => {
  it('five equal values name the preset, else custom; missing values read 75', () => {
    expect(matchingPreset(presetRhythm(PRESETS[1]))?.label).toBe('Balanced');
    expect(matchingPreset(normaliseRhythm({}))?.label).toBe('Dynamic');
    expect(matchingPreset(normaliseRhythm({ mix: 60, groove: 60, breakdown: 60, buildup: 80, drop: 99 }))).toBeNull();
  });
});

describe('shares', () => {
  it.each([
    ['33.4/33.3/33.3', () => apportion([33.4, 33.3, 33.3], 100), [34, 33, 33]],
    ['three at 60: the later camera first on a tie', () => startShares(['a', 'b', 'c'], null), [33, 33, 34]],
    ['first to 70', () => moveShare([50, 30, 20], 0, 70), [70, 18, 12]],
    ['others at 0 share evenly', () => moveShare([100, 0, 0], 0, 40), [40, 30, 30]],
    ['a camera at 0 stays at 0', () => moveShare([50, 50, 0], 0, 20), [20, 80, 0]],
    ['all zero', () => apportion([0, 0, 0, 0], 100), [25, 25, 25, 25]],
    ['a missing stored share takes the mean of the positive ones', () => startShares(['a', 'b', 'c'], { a: 20, b: 40 }), [22, 45, 33]],
  ])('%s', (_, f, want) => {
    const got = f();
    expect(got).toEqual(want);
    expect(got.reduce((a, b) => a + b, 0)).toBe(100);
  });

  it('coverage under 80 % flags the weakest camera (clips joined)', () => {
    const clips: PlacedClip[] = [
      { device_id: 'g', start_sec: 0, end_sec: 50, status: 'auto_accepted' },
      { device_id: 'g', start_sec: 40, end_sec: 79, status: 'auto_accepted' },
      { device_id: 'h', start_sec: 0, end_sec: 80, status: 'auto_accepted' },
    ];
    const range = { start: 0, end: 100 };
    expect(weakestCoverage([{ id: 'g', name: 'cam_GoPro' }], clips, range)).toEqual({ name: 'cam_GoPro', percent: 79 });
    expect(weakestCoverage([{ id: 'h', name: 'cam_FX3' }], clips, range)).toBeNull();
  });
});

describe('cook rules', () => {
  const seq = (cuts: number, zoom_attempt?: number): Sequence => ({ id: 's', label: 'S', cuts: Array.from({ length: cuts }, (_, i) => ({ t_start_sec: i, device_id: 'a' })), zoom_attempt });
  it('attempts', () => {
    expect(nextAttempt(seq(0, 4), undefined, false)).toBe(0);
    expect(nextAttempt(seq(3, 4), undefined, false)).toBe(5);
    expect(nextAttempt(seq(3, 4), 7, false)).toBe(8);
    expect(nextAttempt(seq(3, 4), undefined, true)).toBe(4);
  });
  it.each([
    [{ zoom_only: true, placed: 3 }, false, 'Zoom applied'],
    [{ placed: 5, kept: 0, avg_shot_bars: 2 }, true, 'No changes: same plan. Press Let Ruxo cook again for a new take.'],
    [{ placed: 0, kept: 0 }, false, 'Nothing to place in this range'],
    [{ placed: 1, kept: 0, avg_shot_bars: 1 }, false, '1 cut placed · 0 kept (yours) · avg shot 1 bar'],
    [{ placed: 5, kept: 2, avg_shot_bars: 2.46 }, false, '5 cuts placed · 2 kept (yours) · avg shot 2.5 bars'],
  ])('result %j', (done, same, want) => expect(resultText(done, same)).toBe(want));
  it('same plan compares start, camera and zoom', () => {
    const a = [{ t_start_sec: 0, device_id: 'a', zoom: null }, { t_start_sec: 4, device_id: 'b', zoom: { dir: 'in' as const, amount: 20, source: 'auto' as const } }];
    expect(samePlan(a, a.map((c) => ({ ...c })))).toBe(true);
    expect(samePlan(a, [a[0], { ...a[1], zoom: null }])).toBe(false);
  });
  it('zoom summary and Apply zoom report', () => {
    expect([zoomSummary(true, 30, 3, 3), zoomSummary(true, 25, 1, 3), zoomSummary(true, 25, 2, 3), zoomSummary(false, 30, 3, 3)]).toEqual(['On, 30%', 'On, 25%, 1 camera', 'On, 25%, 2 cameras', 'Off']);
    expect([applyZoomReport(true, true), applyZoomReport(true, null), applyZoomReport(false, true), applyZoomReport(true, false)]).toEqual([
      'Zoom applied.', 'Zoom settings not saved.', 'Zoom is still on.', 'Zoom not applied.',
    ]);
  });
  it('changing only Max zoom makes the button Apply zoom', () => {
    const s: CookSettings = { rhythm: presetRhythm(PRESETS[0]), followIntensity: true, range: 'full', shares: [50, 50], dropShares: null, zoomEnabled: true, zoomMax: 30, zoomOff: [] };
    expect(onlyZoomChanged(s, { ...s, zoomMax: 20 })).toBe(true);
    expect(onlyZoomChanged(s, { ...s, zoomMax: 20, shares: [60, 40] })).toBe(false);
    expect(onlyZoomChanged(s, { ...s })).toBe(false);
  });
});

describe('preview', () => {
  it('generator outputs are pinned', () => {
    const r = mulberry32(100);
    expect([r(), r(), r()].map((x) => x.toFixed(6))).toMatchInlineSnapshot(`
      [
        "0.204360",
        "0.314821",
        "0.531919",
      ]
    `);
  });
  it('energies at fixed points', () => {
    // a few roundings of values below 1 (within 4 ulps of 1, 8.9e-16); the sine's argument is
    // within an ulp of 64 on both sides, which moves 0.01·sin by 1e-16
    expect(barEnergy('buildup', 60, 1)).toBeCloseTo(0.96, 14);
    expect(barEnergy('mix', 0, 0)).toBeCloseTo(0.34, 14); // as above
    expect(barEnergy('breakdown', 32, 0.5)).toBeCloseTo(0.2 + 0.01 * Math.sin(1.7 * 32), 14); // as above
  });
  it('the 80-bar plan for a fixed seed; a camera never follows itself', () => {
    const base = { rhythm: presetRhythm(PRESETS[1]), shares: [50, 30, 20], dropShares: null, zoomEnabled: true, zoomMax: 30, zoomOff: new Set([2]) };
    for (const followIntensity of [true, false]) {
      const plan = previewPlan({ ...base, followIntensity });
      expect(plan.reduce((a, s) => a + s.bars, 0)).toBe(80);
      plan.forEach((s, i) => i > 0 && expect(s.camera).not.toBe(plan[i - 1].camera));
      expect(plan.filter((s) => s.camera === 2).every((s) => s.zoom === null)).toBe(true);
    }
    const compact = previewPlan({ ...base, followIntensity: false }).map((s) => `${s.startBar}+${s.bars}:${s.camera}${s.zoom ? s.zoom.dir + s.zoom.amount.toFixed(1) : ''}`).join(' ');
    expect(compact).toMatchInlineSnapshot(`"0+2:0in14.3 2+2:1out14.3 4+4:2 8+8:0in15.7 16+2:1out17.6 18+8:2 26+4:1in17.8 30+2:0out17.8 32+8:1in12.6 40+4:0in12.4 44+4:1in12.7 48+1:0in14.8 49+4:2 53+1:0in17.8 54+4:1in19.6 58+1:0in21.4 59+1:2 60+2:0in23.4 62+1:2 63+1:0in25.4 64+2:1out29.5 66+2:0out29.4 68+2:2 70+1:0out29.2 71+1:1out29.9 72+1:0out29.5 73+2:1out29.2 75+2:0out29.5 77+1:2 78+1:0out29.7 79+1:2"`);
  });
});

describe('the cook job record', () => {
  const backend = (id: string) => toStoreJob({ id, kind: 'cuts.generate', project: 'P', state: 'running' } as JobRecord);
  it('recorded from the job id until the backend record replaces it; removed at the end only while it is ours', () => {
    const jobs = new JobsStore();
    const rec = new CookJobRecord(jobs);
    rec.started('j1', 'P', false);
    expect(jobs.get().jobs).toMatchObject([{ id: 'j1', kind: 'cuts.generate', label: 'Cooking…', project: 'P' }]);
    rec.ended('j1');
    expect(jobs.get().jobs).toEqual([]);

    rec.started('j2', 'P', true);
    expect(jobs.get().jobs[0].label).toBe('Applying zoom…');
    jobs.upsert(backend('j2'));
    rec.ended('j2');
    expect(jobs.get().jobs.map((j) => j.id)).toEqual(['j2']);

    // the backend's record came first: nothing of ours is added
    jobs.upsert(backend('j3'));
    const before = jobs.get().jobs.find((j) => j.id === 'j3');
    rec.started('j3', 'P', false);
    expect(jobs.get().jobs.find((j) => j.id === 'j3')).toBe(before);
  });
});
