import { describe, expect, it } from 'vitest';
import { bandColors, percentile } from './bands';
import { prepText, waitText } from './prepTexts';
import { blockTicks, gridNotReadyText, shadedRegions, tempoSteps } from './tempoLane';

describe('audio preparation texts', () => {
  it.each([
    [0.4, '1 s'],
    [59, '59 s'],
    [60, '1 min'],
    [61, '2 min'],
    [125, '3 min'],
  ])('wait %s s → %s', (s, text) => expect(waitText(s)).toBe(text));

  it.each([
    [{ deferred_reason: 'after_copy', deferred_until: 1_061 }, 'Audio prep starts in 2 min, after the last copy.'],
    [{ deferred_reason: 'after_copy', deferred_until: 999 }, 'Audio prep is queued.'],
    [{ deferred_reason: 'after_copy' }, 'Audio prep starts after the last copy.'],
    [{ deferred_reason: 'copy' }, 'Audio prep starts after the copy.'],
    [{ deferred_reason: 'sync' }, 'Audio prep starts after the sync.'],
    [{ deferred_reason: 'mix' }, 'Audio prep starts after the mix render.'],
    [{ deferred_reason: 'disk' }, 'Audio prep is waiting for other work on this disk.'],
    [{ deferred_reason: 'stopping' }, 'Audio prep is paused while the app closes.'],
    [{ deferred_reason: 'other' }, 'Audio prep is queued.'],
  ])('%j', (d, text) => expect(prepText(d, 1_000)).toBe(text));
});

describe('band colours', () => {
  it('all-zero bands give no colouring', () => {
    expect(bandColors({ low: [0, 0], mid: [0, 0], high: [0, 0] }, 4)).toBeNull();
  });
  it('low only: the low colour at full weight, quiet where nothing sounds', () => {
    const c = bandColors({ low: [0, 1, 1, 1], mid: [0, 0, 0, 0], high: [0, 0, 0, 0] }, 4)!;
    expect(c).toEqual(['rgb(242,242,236)', 'rgb(70,80,216)', 'rgb(70,80,216)', 'rgb(70,80,216)']);
  });
  it('a P95 of 0 divides by 1; mid and low mix the hue; nearest-index resampling', () => {
    // mid's P95 is 0 (only zeros but one tiny value below it): weights stay finite
    const c = bandColors({ low: [1, 1], mid: [1, 1], high: [0, 0] }, 2)!;
    expect(c[0]).toBe(`rgb(${Math.round((0x46 + 0x6f) / 2)},${Math.round((0x50 + 0x7c) / 2)},${Math.round((0xd8 + 0xff) / 2)})`);
    expect(bandColors({ low: [0, 0, 0], mid: [0, 0, 0], high: [0, 0, 2] }, 3)).toEqual(['rgb(242,242,236)', 'rgb(242,242,236)', 'rgb(70,80,216)']);
    expect(percentile([1, 2, 3, 4], 50)).toBe(2.5);
  });
});

describe('tempo lane', () => {
  it('range from P10..P90, outliers dropped, heights clamped, label rules', () => {
    const curve = [
      { t: 50, bpm: 128 },
      { t: 0, bpm: 128 },
      { t: 10, bpm: 128.5 },
      { t: 20, bpm: 129.6 },
      { t: 21, bpm: 131 },
      { t: 40, bpm: 300 },
      { t: 97, bpm: 140 },
      { t: 100, bpm: 150 },
    ];
    const r = tempoSteps(curve, 100);
    expect(r.steps.map((s) => s.bpm)).not.toContain(300);
    expect(r.steps.map((s) => s.bpm)).not.toContain(150);
    const labels = r.steps.map((s) => s.label);
    // first labelled; 128.5 under 1 BPM away; 131 only 1 % after 129.6; 140 past 95 %
    expect(labels).toEqual(['128.0', null, '129.6', null, '128.0', null]);
    expect(r.steps[0].x1).toBeCloseTo(0.1);
    for (const s of r.steps) expect(s.h).toBeGreaterThanOrEqual(0.04);
    expect(Math.max(...r.steps.map((s) => s.h))).toBeLessThanOrEqual(0.96);
    expect(r.span).toBeGreaterThanOrEqual(8);
  });
  it('ticks: 32-bar blocks, else every second 16-bar block, at most 240', () => {
    expect(blockTicks({ bars32: [1, 2], bars16: [5, 6, 7] })).toEqual([1, 2]);
    expect(blockTicks({ bars16: [5, 6, 7, 8, 9] })).toEqual([5, 7, 9]);
    const many = blockTicks({ bars32: Array.from({ length: 1_000 }, (_, i) => i) });
    expect(many.length).toBe(240);
    expect(many[1] - many[0]).toBe(4);
    expect(shadedRegions([{ state: 'good' }, { state: 'weak' }])).toEqual([{ state: 'weak' }]);
  });
  it('not-ready texts', () => {
    expect(gridNotReadyText({ deferral: { deferred_reason: 'sync' } }, 0)).toBe('Beat grid starts after the sync.');
    expect(gridNotReadyText({ statusError: true }, 0)).toBe('Beat grid status unavailable.');
    expect(gridNotReadyText({ running: true }, 0)).toBe('beat grid computing…');
    expect(gridNotReadyText({}, 0)).toBe('Beat grid not ready.');
  });
});
