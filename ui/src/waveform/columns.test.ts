import { describe, expect, it } from 'vitest';
import { coarseOf, pyramidOf } from '../../test/standin/qnpk.mjs';
import { CHUNK, fillColumns, type Levels } from './columns';
import { drawColumns, nonZeroRuns } from './draw';

function seeded(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1_664_525) + 1_013_904_223) >>> 0;
    return s / 2 ** 32;
  };
}

function levelsOf(fine: Uint8Array, missing: number[] = []): Levels {
  const coarse = coarseOf(fine);
  const map = new Map<number, Uint8Array>();
  for (let k = 0; k * CHUNK < fine.length; k++) if (!missing.includes(k)) map.set(k, fine.slice(k * CHUNK, (k + 1) * CHUNK));
  return { fineCount: fine.length, coarse, pyramid: pyramidOf(coarse), fine: map, durationSec: fine.length / 2_000 };
}

/** The column maxima by brute force over `values` (fine, or fine with coarse substitutes). */
function brute(values: Uint8Array, cols: number, t0: number, spc: number, offset: number): number[] {
  const out: number[] = [];
  for (let i = 0; i < cols; i++) {
    const s = t0 + i * spc - offset;
    const a = Math.max(0, Math.floor(s * 2_000));
    const b = Math.min(values.length, Math.ceil((s + spc) * 2_000));
    let m = 0;
    for (let j = a; j < b; j++) m = Math.max(m, values[j]);
    out.push(m / 255);
  }
  return out;
}

describe('column values', () => {
  const lengths = [1, 19, 20, 21, 20_480, 20_481, 524_289];
  it.each(lengths)('equal brute-force maxima for %i fine values', (n) => {
    const rnd = seeded(n);
    const fine = new Uint8Array(n);
    // mostly low values so that 255 does not end every search at once
    for (let i = 0; i < n; i++) fine[i] = rnd() < 0.001 ? 255 : Math.floor(rnd() * 200);
    const L = levelsOf(fine);
    const dur = n / 2_000;
    for (let trial = 0; trial < 12; trial++) {
      const cols = 1 + Math.floor(rnd() * 300);
      const t0 = (rnd() * 1.4 - 0.2) * dur;
      const spc = (rnd() * 1.5 * dur) / cols + 1e-5;
      const offset = trial % 3 === 0 ? rnd() * dur * 0.5 : 0;
      const out = new Float32Array(cols);
      fillColumns(L, out, t0, spc, offset);
      expect(Array.from(out)).toEqual(brute(fine, cols, t0, spc, offset).map((v) => Math.fround(v)));
    }
  });

  it('a missing chunk reads coarse values, is urgent and marks its columns', () => {
    const n = 2 * CHUNK + 100;
    const rnd = seeded(5);
    const fine = new Uint8Array(n);
    for (let i = 0; i < n; i++) fine[i] = Math.floor(rnd() * 250);
    const L = levelsOf(fine, [1]);
    const coarse = coarseOf(fine);
    const substituted = fine.slice();
    for (let i = CHUNK; i < 2 * CHUNK; i++) substituted[i] = coarse[Math.floor(i / 20)];
    // fine columns (under 20 values each) around the chunk boundary
    const t0 = (CHUNK - 300) / 2_000;
    const out = new Float32Array(100);
    const r = fillColumns(L, out, t0, 0.004, 0);
    expect(Array.from(out)).toEqual(brute(substituted, 100, t0, 0.004, 0).map((v) => Math.fround(v)));
    expect([...r.urgent]).toEqual([1]);
    expect(r.substituted[0]).toBe(0);
    expect(r.substituted[99]).toBe(1);
    // wide columns over the whole clip read whole groups only: exact, nothing urgent
    const wide = new Float32Array(4);
    const w = fillColumns(L, wide, 0, n / 2_000 / 4, 0);
    expect(Array.from(wide)).toEqual(brute(fine, 4, 0, n / 2_000 / 4, 0).map((v) => Math.fround(v)));
    expect(w.urgent.size).toBeLessThanOrEqual(1);
  });

  it('edges: start 0.00025 s is index 0, end 0.0011 s is index 3', () => {
    const fine = new Uint8Array(10);
    fine[2] = 51;
    fine[3] = 255;
    const out = new Float32Array(1);
    fillColumns(levelsOf(fine), out, 0.00025, 0.00085, 0);
    expect(out[0]).toBeCloseTo(0.2);
  });

  it('zeros for a non-finite or non-positive spacing; at most 16,384 columns', () => {
    const L = levelsOf(new Uint8Array(100).fill(9));
    for (const spc of [0, -1, NaN, Infinity]) {
      const out = new Float32Array(3).fill(7);
      fillColumns(L, out, 0, spc, 0);
      expect(Array.from(out)).toEqual([0, 0, 0]);
    }
    const out = new Float32Array(20_000);
    expect(fillColumns(L, out, 0, 0.0001, 0).substituted.length).toBe(16_384);
  });
});

describe('drawing', () => {
  function recorder() {
    const ops: string[] = [];
    const ctx = {
      fillStyle: '' as string,
      beginPath: () => ops.push('begin'),
      moveTo: (x: number, y: number) => ops.push(`M${x},${y}`),
      lineTo: (x: number, y: number) => ops.push(`L${x},${y}`),
      closePath: () => ops.push('close'),
      fill: () => ops.push('fill'),
      fillRect: (x: number, y: number, w: number, h: number) => ops.push(`R${x},${y},${w},${h}`),
    };
    return { ctx, ops };
  }

  it('one mirrored outline per run of non-zero columns, flat steps, half-height 0.46', () => {
    expect(nonZeroRuns([0, 1, 1, 0, 0.5])).toEqual([[1, 3], [4, 5]]);
    const { ctx, ops } = recorder();
    drawColumns(ctx, [0, 1, 0.5, 0], 4, 100, '#fff');
    expect(ops.filter((o) => o === 'fill').length).toBe(1);
    expect(ops).toContain('L1,4');
    expect(ops).toContain('L2,4');
    expect(ops).toContain('L3,27');
    expect(ops).toContain('L1,96');
  });

  it('no data: a 2 px middle line; colours: one bar per column', () => {
    const a = recorder();
    drawColumns(a.ctx, [0, 0], 10, 40, '#fff');
    expect(a.ops).toEqual(['R0,19,10,2']);
    const b = recorder();
    drawColumns(b.ctx, [1, 0, 0.5], 3, 100, '#fff', ['red', 'green', 'blue']);
    expect(b.ops).toEqual(['R0,4,1,92', 'R2,27,1,46']);
  });
});
