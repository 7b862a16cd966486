import { describe, expect, it } from 'vitest';
import { chainText, crossFadeSec, equalPowerFade, sampleChain } from './chain';
import type { LibrarySample } from './types';

const s = (id: string, duration_sec: number, kind = 'cheer', size: unknown = 'm'): LibrarySample => ({ id, name: id, kind, size, duration_sec });

describe('sample chain', () => {
  it('skips a 0.5 s sample, rotates by id from the boost sample, clamps fades, covers the boost', () => {
    const lib = [s('e', 8), s('b', 6), s('c', 0.5), s('a', 3), s('d', 10)];
    const c = sampleChain('user/b', lib, 22);
    expect(c.samples.map((x) => x.id)).toEqual(['b', 'd', 'e', 'a', 'b']);
    expect(c.fades).toEqual([2.4, 2.5, 1.2, 1.2]);
    // sums of eight durations and fades below 32 s: within 8 ulps of 32 (2.8e-14)
    expect(c.coverage).toBeCloseTo(25.7, 13);
    expect(c.coverage).toBeGreaterThanOrEqual(22);
    expect(chainText(c)).toBe('chain of 5 samples');
  });

  it('same kind and size go first, then the rest in rotation', () => {
    const lib = [s('a', 4, 'roar'), s('b', 4), s('c', 4, 'cheer', 'l'), s('d', 4), s('e', 4)];
    expect(sampleChain('user/d', lib, 30).samples.slice(0, 6).map((x) => x.id)).toEqual(['d', 'e', 'b', 'a', 'c', 'd']);
  });

  it('stops at 128 samples', () => {
    const lib = Array.from({ length: 200 }, (_, i) => s(`s${String(i).padStart(3, '0')}`, 0.81));
    const c = sampleChain('user/s000', lib, 3600);
    expect(c.samples).toHaveLength(128);
    expect(c.coverage).toBeLessThan(3600);
  });

  it.each([
    ['a sample as long as the boost plays alone', [s('a', 22), s('b', 9)], 'user/a', ['a']],
    ['a sample missing from the library: no chain', [s('b', 9)], 'user/a', []],
    ['nothing else long enough: the sample alone', [s('a', 0.6), s('b', 0.2)], 'user/a', ['a']],
  ])('%s', (_n, lib, id, want) => {
    const c = sampleChain(id, lib, 22);
    expect(c.samples.map((x) => x.id)).toEqual(want);
    expect(chainText(c)).toBeNull();
  });

  it('fade lengths and the equal-power curve', () => {
    expect([crossFadeSec(1, 9), crossFadeSec(3, 9), crossFadeSec(9, 20)]).toEqual([0.8, 1.2, 2.5]);
    const f = equalPowerFade();
    expect(f).toHaveLength(17);
    expect(f[0]).toEqual([0, 1]);
    expect(f[16][0]).toBe(1);
    // cos of π/2 as a double is its rounding, within u·π/2 (1.8e-16); sin and cos each within
    // an ulp, two squares and a sum: within 6u of 1 (6.7e-16)
    expect(f[16][1]).toBeCloseTo(0, 15);
    f.forEach(([i, o]) => expect(i * i + o * o).toBeCloseTo(1, 14)); // as above
  });
});
