// Grid geometry shared by the native and the fallback grid: columns, cell sizes, size classes,
// short names and camera colours.

export const GAP = 8;
const F = 16 / 9;

/** Columns for n cameras in a box of aspect `aspect`: the count that shows each cell largest. */
export function gridColumns(n: number, aspect: number): { columns: number; rows: number } {
  if (n <= 1) return { columns: 1, rows: 1 };
  let best = -Infinity;
  let columns = n;
  for (let r = 1; r <= n; r++) {
    const c = Math.ceil(n / r);
    const size = Math.min(aspect / c, F / r);
    if (size > best + 1e-9) {
      best = size;
      columns = c;
    }
  }
  return { columns, rows: Math.ceil(n / columns) };
}

const floor2 = (v: number) => Math.floor(v * 100 + 1e-9) / 100;

/** A 16:9 cell's size for c columns and r rows in a w × h box with 8 px gaps (null: no room). */
export function cellSize(c: number, r: number, w: number, h: number): { width: number; height: number } | null {
  const width = floor2(Math.min((w - GAP * (c - 1)) / c, ((h - GAP * (r - 1)) / r) * F));
  const height = floor2((width * 9) / 16);
  return width > 0 && height > 0 ? { width, height } : null;
}

/**
 * The fit chosen over every column count: among the grids whose cell is at least 95 % as wide
 * as the widest possible, the one with the most columns (then the widest cell).
 */
export function bestFit(n: number, W: number, H: number): { columns: number; rows: number; width: number; height: number } {
  const cands = [];
  for (let c = 1; c <= Math.max(1, n); c++) {
    const rows = Math.ceil(Math.max(1, n) / c);
    let width = (W - GAP * (c - 1)) / c;
    let height = (width * 9) / 16;
    const maxH = (H - GAP * (rows - 1)) / rows;
    if (height > maxH) {
      height = maxH;
      width = (height * 16) / 9;
    }
    cands.push({ columns: c, rows, width, height });
  }
  const widest = Math.max(...cands.map((k) => k.width));
  const near = cands.filter((k) => k.width >= 0.95 * widest);
  near.sort((a, b) => b.columns - a.columns || b.width - a.width);
  return near[0];
}

export type SizeClass = 'l' | 'm' | 's';

export function sizeClass(width: number | null | undefined): SizeClass {
  if (width === null || width === undefined || !Number.isFinite(width) || width >= 220) return 'l';
  return width >= 140 ? 'm' : 's';
}

/** Short names: the part after the first underscore, unless two cameras would then share one. */
export function shortNames(names: readonly string[]): string[] {
  const short = names.map((n) => (n.includes('_') ? n.slice(n.indexOf('_') + 1) : n));
  const count = new Map<string, number>();
  for (const s of short) count.set(s, (count.get(s) ?? 0) + 1);
  return short.map((s, i) => ((count.get(s) ?? 0) > 1 ? names[i] : s));
}

export const CAMERA_COLOURS = ['#06B6D4', '#EAB308', '#22C55E', '#8B5CF6', '#EA580C', '#0D9488', '#D946EF', '#65A30D', '#2563EB', '#64748B'] as const;

export function cameraColour(order: number): string {
  return CAMERA_COLOURS[((order % 10) + 10) % 10];
}

/** The sRGB relative luminance of "#rrggbb". */
export function luminance(hex: string): number {
  const ch = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const lin = ch.map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

/** Whether a key's digit reads in the theme's text-on-phase colour (else the primary text). */
export function digitOnPhase(hex: string): boolean {
  const L = luminance(hex);
  return (L + 0.05) / 0.05 >= 0.948 / (L + 0.05);
}
