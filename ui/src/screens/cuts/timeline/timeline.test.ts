import { describe, expect, it } from 'vitest';
import { boundaryAt, fitView, handleAt, panView, zoomView } from './timelineView';

describe('timeline geometry', () => {
  const cuts = [{ t_start_sec: 0, device_id: 'a' }, { t_start_sec: 10, device_id: 'b' }, { t_start_sec: 20, device_id: 'a' }];
  const v = fitView(0, 100, 1000, 80);
  it('grabs a boundary within 5 px, never the first cut', () => {
    expect(boundaryAt(cuts, v, 104)).toBe(1);
    expect(boundaryAt(cuts, v, 107)).toBe(-1);
    expect(boundaryAt(cuts, v, 1)).toBe(-1);
  });
  it('grabs the nearer amber handle within 5 px', () => {
    const wa = { inSec: 30, outSec: 30.6 };
    expect(handleAt(wa, v, 299)).toBe('in');
    expect(handleAt(wa, v, 306)).toBe('out');
    expect(handleAt(wa, v, 312)).toBeNull();
    expect(handleAt({ inSec: null, outSec: 50 }, v, 300)).toBeNull();
    expect(handleAt(null, v, 300)).toBeNull();
  });
  it('zoom keeps the time under the pointer; pan stays inside the set', () => {
    const z = zoomView(v, 500, 0.5, 100);
    // a zoom's start and scale and the time under the pointer, each a few roundings below
    // 64 s: within 4 ulps of 64 (5.7e-14)
    expect(z.start + 500 * z.spp).toBeCloseTo(50, 12);
    expect(panView(z, -10_000, 100).start).toBe(0);
    expect(panView(z, 10_000, 100).start).toBeCloseTo(50, 12); // as above
  });
});
