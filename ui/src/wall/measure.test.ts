import { describe, expect, it } from 'vitest';
import { clipRect, grow, layoutSignature, lengthMoved, rectMoved, shadowReach, union } from './measure';
import { driftReport, fixupHint, rectText, statsSummary } from './statsText';

const R = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });

describe('shadow reach', () => {
  it.each([
    ['none', [0, 0, 0, 0]],
    ['', [0, 0, 0, 0]],
    ['0 4px 12px 0 rgba(0,0,0,.3)', [2, 6, 10, 6]],
    // the computed form puts the colour first
    ['rgba(0, 0, 0, 0.3) 0px 4px 12px 0px', [2, 6, 10, 6]],
    ['0 4px 12px 0 rgba(0,0,0,.3), 0 0 0 2px #fff', [2, 6, 10, 6]],
    ['0 0 0 8px #fff, 0 4px 12px 0 rgba(0,0,0,.3)', [8, 8, 10, 8]],
    ['inset 0 0 20px 10px red', [0, 0, 0, 0]],
    ['0 2px 8px -2px black', [0, 2, 4, 2]],
    ['20px 0 4px 0 black', [2, 22, 2, 0]],
  ])('%s → top, right, bottom, left %j', (s, [top, right, bottom, left]) => {
    expect(shadowReach(s)).toEqual({ top, right, bottom, left });
  });

  it('grows a hole by its reach', () => {
    expect(grow(R(100, 50, 200, 100), shadowReach('0 4px 12px 0 rgba(0,0,0,.3)'))).toEqual(R(94, 48, 212, 112));
  });
});

describe('rectangles', () => {
  it('clips to the main area and unites the non-empty cells', () => {
    const main = R(0, 40, 1000, 600);
    expect(clipRect(R(-10, 20, 100, 100), main)).toEqual(R(0, 40, 90, 80));
    expect(clipRect(R(0, 700, 100, 100), main)).toEqual(R(0, 700, 100, 0));
    expect(union([R(0, 40, 90, 80), R(0, 700, 100, 0), R(100, 50, 10, 10)])).toEqual(R(0, 40, 110, 80));
    expect(union([R(0, 0, 0, 5)])).toBeNull();
  });

  it.each([
    [R(0, 0, 10, 10), R(0.3, 0, 10, 10), false],
    [R(0, 0, 10, 10), R(0, 0.6, 10, 10), true],
    [R(0, 0, 10, 10), R(0, 0, 10.5, 10), true],
    [null, R(0, 0, 1, 1), true],
  ])('%j against %j moved: %s', (a, b, moved) => {
    expect(rectMoved(a, b)).toBe(moved);
  });

  it('compares heights and guards by half a pixel, null against a value always', () => {
    expect(lengthMoved(900, 900.4)).toBe(false);
    expect(lengthMoved(900, 900.5)).toBe(true);
    expect(lengthMoved(null, 10)).toBe(true);
    expect(lengthMoved(null, null)).toBe(false);
  });

  it('changes the signature when only a span’s frame rate changes', () => {
    const span = { start_sample: 0, end_sample: 48_000, device_id: 'A', start_scale: 1, end_scale: 1.2 };
    const sig = (frame_rate?: number) => layoutSignature({ view: R(0, 0, 1, 1), cells: [], holes: [], zoom: [{ ...span, frame_rate }] });
    expect(sig(undefined)).toBe(sig(25));
    expect(sig(30)).not.toBe(sig(25));
  });
});

describe('statistics texts', () => {
  it('writes rectangles and the fix-up hint with one decimal', () => {
    expect(rectText(R(1, 2, 3, 4))).toBe('x 1.0 y 2.0 w 3.0 h 4.0');
    expect(rectText(null)).toBe('-');
    expect(fixupHint({ wall_fixups: 1 })).toBe('wall put back once');
    expect(fixupHint({ wall_fixups: 3, wall_last_fixup: [1.5, -2] })).toBe('wall put back 3x, last 1.5px, -2.0px');
    expect(fixupHint({ wall_fixups: 0 })).toBeNull();
  });

  it('reports a wall that moved by itself', () => {
    const s = {
      wall_real: R(12, 38.5, 800, 450),
      wall_fixups: 2,
      host_height: 900,
      wall_asked: R(10, 40, 800, 450),
      wall_base: R(0, 28, 1440, 872),
      host_viewport_top: 28,
      host_safe_area_top: 0,
    };
    expect(driftReport(s, R(10, 40, 800, 450), 872, [{ id: 'grid:A', rect: R(10, 40, 396, 222.75) }])).toBe(
      [
        "[compositor] il muro si e' spostato da solo (R-10 bis)",
        '  muro VERO    x 12.0 y 38.5 w 800.0 h 450.0',
        '  muro VOLUTO  x 10.0 y 40.0 w 800.0 h 450.0',
        '  scarto       x 2.0 y -1.5 w 0.0 h 0.0',
        '  guscio       chiesto x 10.0 y 40.0 w 800.0 h 450.0, base x 0.0 y 28.0 w 1440.0 h 872.0',
        '  rimessi      2',
        '  altezze      ospite 900 / innerHeight 872',
        '  scarto ospite 28 (safe area 0)',
        '  cella grid:A x 10.0 y 40.0 w 396.0 h 222.8',
      ].join('\n'),
    );
  });

  it('summarises what publication is judged by', () => {
    const a = statsSummary({ wall_fixups: 1, cells: [{ id: 'g:A', device_id: 'A', state: 'decoding', reason: null }], host_height: 1 });
    expect(statsSummary({ wall_fixups: 1, cells: [{ id: 'g:A', device_id: 'A', state: 'decoding', reason: null }], host_height: 2 })).toBe(a);
    expect(statsSummary({ wall_fixups: 1, cells: [{ id: 'g:A', device_id: 'A', state: 'frozen', reason: null }] })).not.toBe(a);
  });
});
