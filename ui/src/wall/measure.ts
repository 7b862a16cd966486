// Measuring for the wall: shadow reach of hole elements, clipping to the main area, the union
// of the cells, the layout signature and the half-pixel comparisons.
import type { Rect } from '../desktop/video';

export interface Reach {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export const NO_REACH: Readonly<Reach> = Object.freeze({ top: 0, right: 0, bottom: 0, left: 0 });

/** Splits a list at the commas that are not inside parentheses. */
function splitTop(s: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = '';
  for (const ch of s) {
    if (ch === '(') depth++;
    else if (ch === ')') depth--;
    if (ch === ',' && depth === 0) {
      out.push(cur);
      cur = '';
    } else cur += ch;
  }
  out.push(cur);
  return out.map((p) => p.trim()).filter(Boolean);
}

/**
 * How far a `box-shadow` reaches beyond the box on each side: per outer shadow blur / 2 +
 * spread, less the offset towards the other side; the largest per side. Inset shadows stay
 * inside the box.
 */
export function shadowReach(boxShadow: string | null | undefined): Reach {
  if (!boxShadow || boxShadow.trim() === 'none') return { ...NO_REACH };
  const r = { ...NO_REACH };
  for (const shadow of splitTop(boxShadow)) {
    // drop colours (functions, hex and named) and keep the lengths
    const words = shadow.replace(/[a-z-]+\([^)]*\)/gi, ' ').split(/\s+/).filter(Boolean);
    if (words.includes('inset')) continue;
    const lengths = words.filter((w) => /^-?[\d.]+(px)?$/.test(w)).map((w) => parseFloat(w));
    if (lengths.length < 2) continue;
    const [ox, oy, blur = 0, spread = 0] = lengths;
    const base = blur / 2 + spread;
    r.left = Math.max(r.left, base - ox);
    r.right = Math.max(r.right, base + ox);
    r.top = Math.max(r.top, base - oy);
    r.bottom = Math.max(r.bottom, base + oy);
  }
  return r;
}

export function grow(rect: Rect, by: Reach): Rect {
  return { x: rect.x - by.left, y: rect.y - by.top, width: rect.width + by.left + by.right, height: rect.height + by.top + by.bottom };
}

export const isEmpty = (r: Rect): boolean => !(r.width > 0 && r.height > 0);

export function finiteRect(r: Rect | null | undefined): r is Rect {
  return !!r && [r.x, r.y, r.width, r.height].every(Number.isFinite);
}

/** The part of `r` inside `clip` (an empty rectangle when they do not meet). */
export function clipRect(r: Rect, clip: Rect | null): Rect {
  if (!clip) return r;
  const x0 = Math.max(r.x, clip.x);
  const y0 = Math.max(r.y, clip.y);
  const x1 = Math.min(r.x + r.width, clip.x + clip.width);
  const y1 = Math.min(r.y + r.height, clip.y + clip.height);
  return { x: x0, y: y0, width: Math.max(0, x1 - x0), height: Math.max(0, y1 - y0) };
}

/** The union of the non-empty rectangles; null when there is none. */
export function union(rects: readonly Rect[]): Rect | null {
  const full = rects.filter((r) => !isEmpty(r));
  if (!full.length) return null;
  const x0 = Math.min(...full.map((r) => r.x));
  const y0 = Math.min(...full.map((r) => r.y));
  const x1 = Math.max(...full.map((r) => r.x + r.width));
  const y1 = Math.max(...full.map((r) => r.y + r.height));
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

/** Whether two rectangles differ by half a pixel or more in any field. */
export function rectMoved(a: Rect | null, b: Rect | null): boolean {
  if (!a || !b) return a !== b;
  return Math.abs(a.x - b.x) >= 0.5 || Math.abs(a.y - b.y) >= 0.5 || Math.abs(a.width - b.width) >= 0.5 || Math.abs(a.height - b.height) >= 0.5;
}

/** Whether a length (page height, guard) moved by half a pixel or more, or appeared or went. */
export function lengthMoved(a: number | null, b: number | null): boolean {
  if (a === null || b === null) return a !== b;
  return Math.abs(a - b) >= 0.5;
}

export function fromDomRect(r: { left: number; top: number; width: number; height: number }): Rect {
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

export interface SignatureInput {
  view: Rect | null;
  cells: readonly { id: string; device_id: string; role: string; rect: Rect }[];
  holes: readonly Rect[];
  zoom: readonly { start_sample: number; end_sample: number; device_id: string; start_scale: number; end_scale: number; frame_rate?: number }[];
}

const r4 = (r: Rect | null) => (r ? [r.x, r.y, r.width, r.height] : null);

/** What decides whether a layout must be sent again. */
export function layoutSignature(i: SignatureInput): string {
  return JSON.stringify([
    r4(i.view),
    i.cells.map((c) => [c.id, c.device_id, c.role, r4(c.rect)]),
    i.holes.map(r4),
    i.zoom.map((z) => [z.start_sample, z.end_sample, z.device_id, z.start_scale, z.end_scale, z.frame_rate ?? 25]),
  ]);
}
