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

// the substitution flag of the last edge read (kept outside to avoid an object per column)
let substitutedEdge = false;
// the chunk read last, so that neighbouring columns skip the map
let lastK = -1;
let lastChunk: Uint8Array | undefined;

/** Fine values [a, b), a chunk at a time; a missing chunk gives coarse values and is reported. */
function edgeMax(L: Levels, a: number, b: number, urgent: Set<number>): number {
  let m = 0;
  let i = a;
  while (i < b && m < 255) {
    const k = Math.floor(i / CHUNK);
    const end = Math.min(b, (k + 1) * CHUNK);
    if (k !== lastK) {
      lastK = k;
      lastChunk = L.fine.get(k);
    }
    const chunk = lastChunk;
    if (chunk) {
      for (let j = i - k * CHUNK, e = end - k * CHUNK; j < e; j++) if (chunk[j] > m) m = chunk[j];
    } else {
      urgent.add(k);
      substitutedEdge = true;
      for (let c = Math.floor(i / FINE_PER_COARSE), e = Math.ceil(end / FINE_PER_COARSE); c < e; c++) if (L.coarse[c] > m) m = L.coarse[c];
    }
    i = end;
  }
  return m;
}

/** The largest byte of fine values [a, b) (0 ≤ a < b ≤ fineCount); `levels` = [coarse, ...pyramid]. */
function rangeMax(L: Levels, levels: Uint8Array[], a: number, b: number, urgent: Set<number>): number {
  const ca = Math.ceil(a / FINE_PER_COARSE);
  const cb = b === L.fineCount ? L.coarse.length : Math.floor(b / FINE_PER_COARSE);
  if (ca >= cb) return edgeMax(L, a, b, urgent);
  const left = edgeMax(L, a, Math.min(b, ca * FINE_PER_COARSE), urgent);
  if (left === 255) return left;
  const mid = levelMax(levels, 0, ca, cb);
  const right = edgeMax(L, Math.min(b, cb * FINE_PER_COARSE), b, urgent);
  return Math.max(left, mid, right);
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
  const levels = [L.coarse, ...L.pyramid];
  lastK = -1;
  lastChunk = undefined;
  for (let i = 0; i < cols; i++) {
    const start = t0 + i * spc - offsetSec;
    const a = Math.max(0, Math.floor(start * FINE_RATE));
    const b = Math.min(L.fineCount, Math.ceil((start + spc) * FINE_RATE));
    if (a >= b) continue;
    substitutedEdge = false;
    out[i] = rangeMax(L, levels, a, b, urgent) / 255;
    if (substitutedEdge) substituted[i] = 1;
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
