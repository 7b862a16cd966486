// The timeline's geometry and drawing, kept apart from React so a long session draws in one
// pass over the visible cuts only (binary search for the first one on screen).
import { drawFitText } from '../../../kit/textFit';
import { cutIndexAt } from '../model/scope';
import type { Cut } from '../model/types';
import type { WorkArea } from '../model/edits';

export const TIMELINE_HINT = 'Scroll on the timeline to zoom. Shift and scroll to pan';
export const BOUNDARY_HINT = 'Drag to move the cut. Hold Shift to move freely';
export const BLADE_HINT = 'Blade (C): click a block to split it on the beat';
export const GRAB_PX = 5;
export const CAMERA_COLOURS = ['#4f8cff', '#f06f5a', '#3fbf8f', '#c08cff', '#f3b23c', '#55c7d9', '#e2709f', '#9bbf3f', '#8f9bb0'];
export const AMBER = '#f5a524';

export interface View {
  /** seconds at the left edge */
  start: number;
  /** seconds per CSS pixel */
  spp: number;
  width: number;
  height: number;
}

export const timeAt = (v: View, x: number) => v.start + x * v.spp;
export const xAt = (v: View, t: number) => (t - v.start) / v.spp;

/** The view that shows [a, b] across `width` pixels. */
export const fitView = (a: number, b: number, width: number, height: number): View => ({ start: a, spp: Math.max(1e-4, (b - a) / Math.max(1, width)), width, height });

/** Scroll zoom around `x`; the view stays inside [0, end] where it can. */
export function zoomView(v: View, x: number, factor: number, end: number): View {
  const t = timeAt(v, x);
  const spp = Math.min(Math.max(end / Math.max(1, v.width), 1e-4) * 1.05, Math.max(0.002, v.spp * factor));
  return clampView({ ...v, spp, start: t - x * spp }, end);
}

export function panView(v: View, dx: number, end: number): View {
  return clampView({ ...v, start: v.start + dx * v.spp }, end);
}

function clampView(v: View, end: number): View {
  const span = v.width * v.spp;
  const start = span >= end ? 0 : Math.min(end - span, Math.max(0, v.start));
  return { ...v, start };
}

/** The boundary (cut index ≥ 1) within grab distance of `x`, or −1. */
export function boundaryAt(cuts: readonly Cut[], v: View, x: number): number {
  const t = timeAt(v, x);
  const i = cutIndexAt(cuts, t);
  let best = -1;
  let bestD = GRAB_PX + 1;
  for (const j of [i, i + 1]) {
    if (j < 1 || j >= cuts.length) continue;
    const d = Math.abs(xAt(v, cuts[j].t_start_sec) - x);
    if (d <= GRAB_PX && d < bestD) {
      best = j;
      bestD = d;
    }
  }
  return best;
}

/** The amber In or Out handle within grab distance of `x` (the nearer one), or null. */
export function handleAt(wa: WorkArea | null, v: View, x: number): 'in' | 'out' | null {
  if (!wa) return null;
  const dIn = wa.inSec === null ? Infinity : Math.abs(xAt(v, wa.inSec) - x);
  const dOut = wa.outSec === null ? Infinity : Math.abs(xAt(v, wa.outSec) - x);
  if (Math.min(dIn, dOut) > GRAB_PX) return null;
  return dIn <= dOut ? 'in' : 'out';
}

export interface DrawInput {
  cuts: readonly Cut[];
  end: number;
  cameraIndex: (device: string) => number;
  cameraName: (device: string) => string;
  bars: readonly number[];
  drops: readonly number[];
  selected: number;
  workArea: WorkArea | null;
  playhead: number;
}

/** Draws the ruler ticks, the cut blocks, drops, In/Out handles and the playhead. */
export function drawTimeline(ctx: CanvasRenderingContext2D, v: View, d: DrawInput): void {
  const { width: w, height: h } = v;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = '#15171c';
  ctx.fillRect(0, 0, w, h);
  const top = 18;
  const bh = h - top - 6;
  // bars: a tick each, thinned to at least 6 px apart
  ctx.fillStyle = '#3a3f4b';
  let lastX = -Infinity;
  for (const b of d.bars) {
    const x = xAt(v, b);
    if (x < 0 || x > w || x - lastX < 6) continue;
    ctx.fillRect(Math.round(x), 4, 1, 8);
    lastX = x;
  }
  // cut blocks: only the visible ones
  const first = Math.max(0, cutIndexAt(d.cuts, v.start));
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  for (let i = first; i < d.cuts.length; i++) {
    const c = d.cuts[i];
    const a = xAt(v, c.t_start_sec);
    if (a > w) break;
    const b = xAt(v, i + 1 < d.cuts.length ? d.cuts[i + 1].t_start_sec : d.end);
    const x0 = Math.max(0, a);
    const x1 = Math.min(w, b);
    if (x1 <= x0) continue;
    const colour = CAMERA_COLOURS[Math.max(0, d.cameraIndex(c.device_id)) % CAMERA_COLOURS.length];
    ctx.fillStyle = colour + (i === d.selected ? 'ff' : 'b0');
    ctx.fillRect(x0, top, Math.max(1, x1 - x0 - 1), bh);
    if (c.user_touched) {
      ctx.fillStyle = '#ffffffcc';
      ctx.fillRect(x0, top, Math.max(1, x1 - x0 - 1), 2);
    }
    if (c.zoom && c.zoom.dir !== 'none' && x1 - x0 > 14) {
      ctx.fillStyle = '#0008';
      ctx.fillText(c.zoom.dir === 'in' ? '+' : '−', x1 - 10, top + bh - 8);
    }
    if (x1 - x0 > 40) {
      ctx.fillStyle = '#0b0c10';
      drawFitText(ctx, d.cameraName(c.device_id), x0 + 6, top + 12, x1 - x0 - 10);
    }
    if (i === d.selected) {
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 2;
      ctx.strokeRect(x0 + 1, top + 1, Math.max(1, x1 - x0 - 3), bh - 2);
    }
  }
  // drops
  ctx.strokeStyle = '#ff4d6d';
  ctx.setLineDash([4, 3]);
  for (const t of d.drops) {
    const x = xAt(v, t);
    if (x < 0 || x > w) continue;
    ctx.beginPath();
    ctx.moveTo(x + 0.5, top);
    ctx.lineTo(x + 0.5, h);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  // In and Out
  const wa = d.workArea;
  if (wa) {
    ctx.fillStyle = AMBER;
    for (const t of [wa.inSec, wa.outSec]) {
      if (t === null) continue;
      const x = xAt(v, t);
      ctx.fillRect(Math.round(x) - 1, 0, 3, h);
      ctx.fillRect(Math.round(x) - 5, 0, 11, 6);
    }
    if (wa.inSec !== null && wa.outSec !== null) {
      ctx.fillStyle = AMBER + '33';
      ctx.fillRect(xAt(v, wa.inSec), 0, xAt(v, wa.outSec) - xAt(v, wa.inSec), 14);
    }
  }
  // playhead
  const px = xAt(v, d.playhead);
  if (px >= 0 && px <= w) {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(Math.round(px), 0, 1, h);
  }
}
