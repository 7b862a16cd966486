// Column values of a view window: the largest peak byte under each column, read through the
// pyramid (whole groups from the coarsest level that fits, the edges from finer levels).
import { FINE_PER_COARSE, FINE_RATE } from './qnpk';

/** fine values per fine chunk (262.144 s) */
export const CHUNK = 524_288;
export const MAX_COLUMNS = 16_384;

/** The loaded peaks of one clip; fine values are held per chunk as they arrive. */
export interface Levels {
  fineCount: number;
  coarse: Uint8Array;
  pyramid: Uint8Array[];
  fine: Map<number, Uint8Array>;
  durationSec: number;
}

export interface ColumnFill {
  /** missing fine chunks whose values were replaced by coarse values */
  urgent: Set<number>;
  /** 1 for a column that holds a substituted value */
  substituted: Uint8Array;
}

function levelMax(levels: Uint8Array[], lvl: number, lo: number, hi: number): number {
  const a = levels[lvl];
  let m = 0;
  if (lvl + 1 < levels.length) {
    const ulo = Math.ceil(lo / 4);
    const uhi = hi === a.length ? Math.ceil(hi / 4) : Math.floor(hi / 4);
    if (ulo < uhi) {
      for (let i = lo; i < ulo * 4; i++) if (a[i] > m) m = a[i];
      if (m === 255) return m;
      const mid = levelMax(levels, lvl + 1, ulo, uhi);
      if (mid > m) m = mid;
      for (let i = uhi * 4; i < hi && m < 255; i++) if (a[i] > m) m = a[i];
      return m;
    }
  }
  for (let i = lo; i < hi && m < 255; i++) if (a[i] > m) m = a[i];
  return m;
}

/** Fine values [a, b) one by one; a missing chunk gives the coarse value and is reported. */
function edgeMax(L: Levels, a: number, b: number, urgent: Set<number>): { m: number; sub: boolean } {
  let m = 0;
  let sub = false;
  for (let i = a; i < b && m < 255; i++) {
    const k = Math.floor(i / CHUNK);
    const chunk = L.fine.get(k);
    const v = chunk ? chunk[i - k * CHUNK] : L.coarse[Math.floor(i / FINE_PER_COARSE)];
    if (!chunk) {
      urgent.add(k);
      sub = true;
    }
    if (v > m) m = v;
  }
  return { m, sub };
}

/** The largest byte of fine values [a, b) (0 ≤ a < b ≤ fineCount). */
export function rangeMax(L: Levels, a: number, b: number, urgent: Set<number>): { m: number; sub: boolean } {
  const cc = L.coarse.length;
  const ca = Math.ceil(a / FINE_PER_COARSE);
  const cb = b === L.fineCount ? cc : Math.floor(b / FINE_PER_COARSE);
  if (ca >= cb) return edgeMax(L, a, b, urgent);
  const left = edgeMax(L, a, Math.min(b, ca * FINE_PER_COARSE), urgent);
  if (left.m === 255) return left;
  const mid = levelMax([L.coarse, ...L.pyramid], 0, ca, cb);
  const right = edgeMax(L, Math.min(b, cb * FINE_PER_COARSE), b, urgent);
  return { m: Math.max(left.m, mid, right.m), sub: left.sub || right.sub };
}

/**
 * Fills `out` (at most 16,384 columns) for the window starting at `t0` with `spc` seconds a
 * column, the clip starting at `offsetSec`: byte / 255, 0 outside the clip. A non-finite or
 * non-positive `spc` gives zeros.
 */
export function fillColumns(L: Levels, out: Float32Array, t0: number, spc: number, offsetSec = 0): ColumnFill {
  const cols = Math.min(out.length, MAX_COLUMNS);
  const urgent = new Set<number>();
  const substituted = new Uint8Array(cols);
  out.fill(0);
  if (!Number.isFinite(spc) || spc <= 0 || !Number.isFinite(t0) || !Number.isFinite(offsetSec)) return { urgent, substituted };
  for (let i = 0; i < cols; i++) {
    const start = t0 + i * spc - offsetSec;
    const a = Math.max(0, Math.floor(start * FINE_RATE));
    const b = Math.min(L.fineCount, Math.ceil((start + spc) * FINE_RATE));
    if (a >= b) continue;
    const r = rangeMax(L, a, b, urgent);
    out[i] = r.m / 255;
    if (r.sub) substituted[i] = 1;
  }
  return { urgent, substituted };
}

/** Byte size of loaded levels: the header plus every array held. */
export function levelsBytes(L: Levels): number {
  let n = 64 + L.coarse.byteLength;
  for (const p of L.pyramid) n += p.byteLength;
  for (const c of L.fine.values()) n += c.byteLength;
  return n;
}
