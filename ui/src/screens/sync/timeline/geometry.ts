// Timeline geometry: pile, lengths, zoom, blocks, ruler and lane heights.
import { formatTime } from '../../../lib/format';

export const HEADER_PX = 120;
export const MAX_ZOOM_CAP = 10;

/** Pile width and slot for the largest pile count `c` of one camera (empty pile: 0 and 0). */
export function pile(setEnd: number, c: number): { width: number; slot: number } {
  if (c <= 0) return { width: 0, slot: 0 };
  const width = Math.min(60 * c, Math.max(0.15 * setEnd, 60));
  return { width, slot: width / c };
}

/** Total length T, scale length S and the largest zoom Z for a view `vw` px wide. */
export function lengths(setEnd: number, pileWidth: number, vw: number, pr: number): { T: number; S: number; Z: number } {
  const T = Math.max(setEnd + pileWidth, 1);
  const S = Math.max(T, (Math.max(0, vw - HEADER_PX) * pr) / 2_000);
  const Z = vw > 0 ? Math.max(1, Math.min(MAX_ZOOM_CAP, ((2_000 * S) / pr + HEADER_PX) / vw)) : 1;
  return { T, S, Z };
}

export const laneAreaWidth = (vw: number, zoom: number): number => Math.max(0, vw * zoom - HEADER_PX);

/** Ctrl/Cmd + wheel: the new zoom, or the old one for a change under 0.0001. */
export function wheelZoom(zoom: number, deltaY: number, Z: number): number {
  const next = Math.min(Z, Math.max(1, zoom * Math.exp(-Math.min(60, Math.max(-60, deltaY)) * 0.01)));
  return Math.abs(next - zoom) < 0.0001 ? zoom : next;
}

export const zoomBadge = (zoom: number): string | null => (zoom > 1.05 ? `${zoom.toFixed(1)}×` : null);

/** Ruler ticks: n intervals over S, labelled m:ss or h:mm:ss from S ≥ 3,600 s. */
export function ruler(S: number, zoom: number): { t: number; label: string }[] {
  const n = Math.min(20, Math.max(5, Math.round(5 * Math.sqrt(zoom))));
  return Array.from({ length: n + 1 }, (_, i) => {
    const t = Math.floor((S * i) / n + 0.000001);
    return { t, label: formatTime(t, { forceHours: S >= 3_600 }) };
  });
}

export type HeightChoice = 'fit' | 'compact' | 'normal' | 'tall';
export const HEIGHT_PRESETS: Record<Exclude<HeightChoice, 'fit'>, number> = { compact: 56, normal: 96, tall: 140 };
export const HEIGHT_LABELS: Record<HeightChoice, string> = { fit: 'Fit', compact: 'Compact', normal: 'Normal', tall: 'Tall' };
export const heightKey = (project: string) => 'vontra.syncTimeline.height.' + project;

export function laneHeight(choice: HeightChoice, available: number, lanes: number): number {
  if (choice !== 'fit') return HEIGHT_PRESETS[choice];
  return Math.round(Math.min(96, Math.max(40, (available - 28) / Math.max(1, lanes))));
}
export const isDense = (h: number): boolean => h < 56;

/** The height lanes may use: max(180, window − view top − 96, 40 less with the review bar). */
export const availableHeight = (windowH: number, top: number, reviewBar: boolean): number => Math.max(180, windowH - top - 96 - (reviewBar ? 40 : 0));

export interface BlockBox {
  x: number;
  w: number;
  pin: boolean;
  icon: boolean;
  iconOnly: boolean;
}

/** A block's box; without a duration max(0.5 % of the lane area, 14 px) wide. */
export function blockBox(start: number, end: number | null, pxPerSec: number, area: number): BlockBox {
  const x = start * pxPerSec;
  const w = end === null ? Math.max(0.005 * area, 14) : Math.max(0, (end - start) * pxPerSec);
  return { x, w, pin: w < 22, icon: w >= 15, iconOnly: w < 26 };
}

/** The block's end: the clip end, cut at the next anchored clip that starts inside and reaches past it. */
export function blockEnd(start: number, end: number, anchors: readonly [number, number][]): number {
  let e = end;
  for (const [a, b] of anchors) if (a > start && a < e && b > end) e = a;
  return e;
}

/** Offset frames as a signed time: "+", "−" (U+2212) or nothing, m:ss.mmm (hours from 1 h). */
export function signedTime(frames: number, fps: number): string {
  const sign = frames > 0 ? '+' : frames < 0 ? '−' : '';
  return sign + formatTime(Math.abs(frames) / fps, { decimals: 3 });
}
