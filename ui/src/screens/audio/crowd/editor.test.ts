import { describe, expect, it } from 'vitest';
import { newBoost } from './autoboost';
import { clampGamma, clampPeak, clampSpan, clampSustain, dragHint, editBoost, keyStep, rampLabel, snapToDrop, tailLabel } from './editor';

describe('boost editor', () => {
  it.each([
    [101.5, [100, 110], false, 100],
    [101.5, [100, 110], true, 101.5],
    [102.01, [100], false, 102.01],
    [104.6, [103, 106], false, 106],
    [-3, [], false, 0],
  ])('a boost let go at %d with drops %j (free %s) lands at %d', (t, drops, free, want) => expect(snapToDrop(t, drops, free)).toBe(want));

  it('handles move ±1 s, Shift ±0.1 s within 2..30 s', () => {
    expect(clampSpan(12 + keyStep(-1, true) * 3)).toBe(11.7);
    expect(clampSpan(2 + keyStep(-1, false))).toBe(2);
    expect(clampSpan(29.5 + keyStep(1, false))).toBe(30);
  });

  it.each([
    [clampPeak, 6.3, 6],
    [clampPeak, -1.3, -1.5],
    [clampPeak, -30, -24],
    [clampGamma, 0.5, 1],
    [clampGamma, 2.34, 2.3],
    [clampSustain, 9, 6],
    [clampSustain, 1.3, 1.5],
  ])('slider %# clamps and steps %d → %d', (f, x, want) => expect(f(x)).toBe(want));

  it('texts, and an edit marks the boost as the user\'s', () => {
    expect(dragHint(true)).toBe('Drag to move the boost: it snaps to a drop within 2s, Shift+drag is free.');
    expect(dragHint(false)).toBe('Drag to move the boost. There are no drops on this session to snap to.');
    expect([rampLabel(12), tailLabel(9.5)]).toEqual(['Ramp-up before the drop: 12 seconds', 'Tail after the drop: 9.5 seconds']);
    const b = { ...newBoost(100, 'user/a', false), kind: 'bed' };
    expect(editBoost(b, { post_sec: 8 })).toEqual({ ...b, post_sec: 8, user_touched: true });
  });
});
