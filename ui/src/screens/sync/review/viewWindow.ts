// The review's view window {start, span} in session seconds: zoom, pan, limits and texts.

export const DEFAULT_SPAN = 8;
export const UNKNOWN_LENGTH = 43_200;

export interface ViewWindow {
  start: number;
  span: number;
}

/** Centred on the clip start + min(2, duration / 2) (2 without a duration), 8 s wide. */
export function initialWindow(clipStart: number, duration: number | null): ViewWindow {
  const c = clipStart + (duration && duration > 0 ? Math.min(2, duration / 2) : 2);
  return { start: c - DEFAULT_SPAN / 2, span: DEFAULT_SPAN };
}

/** The reviewable length: the furthest end viewed, the clip end, the reference end; 43,200 s when neither is known. */
export function reviewLength(furthest: number, clipEnd: number | null, refEnd: number | null): number {
  if (clipEnd === null && refEnd === null) return Math.max(furthest, UNKNOWN_LENGTH);
  return Math.max(furthest, clipEnd ?? 0, refEnd ?? 0);
}

/** The window inside [0, length], its span in [max(2, device px / 2000), length]; centred when it covers the length. */
export function clampWindow(w: ViewWindow, length: number, devicePx: number): ViewWindow {
  const min = Math.max(2, devicePx / 2000);
  const span = Math.max(min, Math.min(length, w.span));
  if (span >= length) return { start: (length - span) / 2, span };
  const start = Math.max(0, Math.min(length - span, w.start));
  return { start, span };
}

/** Zoom by exp(deltaY × 0.002) around the centre. */
export function zoom(w: ViewWindow, deltaY: number): ViewWindow {
  const span = w.span * Math.exp(deltaY * 0.002);
  const c = w.start + w.span / 2;
  return { start: c - span / 2, span };
}

export const pan = (w: ViewWindow, deltaPx: number, width: number): ViewWindow => ({ start: w.start + (deltaPx / width) * w.span, span: w.span });

/** The zoom badge 8/span: whole from 100, one decimal from 10, two from 0.1, three from 0.001, else one digit in exponent form. */
export function zoomBadge(span: number): string {
  const z = DEFAULT_SPAN / span;
  if (z >= 100) return `${Math.round(z)}x`;
  if (z >= 10) return `${z.toFixed(1)}x`;
  if (z >= 0.1) return `${z.toFixed(2)}x`;
  if (z >= 0.001) return `${z.toFixed(3)}x`;
  return `${z.toExponential(0)}x`;
}

const pad = (n: number, w: number) => String(n).padStart(w, '0');

/** m:ss.mmm */
export function clockText(sec: number): string {
  const ms = Math.round(Math.max(0, sec) * 1000);
  return `${Math.floor(ms / 60_000)}:${pad(Math.floor((ms % 60_000) / 1000), 2)}.${pad(ms % 1000, 3)}`;
}

/** "CLIP": the centre minus the clip start, or "–:––.–––" before the clip or past its end. */
export function clipTimeText(centre: number, clipStart: number, duration: number | null): string {
  const t = centre - clipStart;
  if (t < 0 || (duration !== null && t > duration)) return '–:––.–––';
  return clockText(t);
}

// ---- the wheel and the whole-reference strip ----

export const AXIS_HOLD_MS = 150;
export const LINE_PX = 16;

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages */
  deltaMode: number;
  ctrlKey: boolean;
  shiftKey: boolean;
}

/**
 * Wheel and pinch over the lanes: Control zooms, Shift pans, otherwise the gesture's dominant
 * axis decides (vertical zooms) and stays chosen for 150 ms after its last event. Lines count
 * 16 px and pages one view width.
 */
export class WheelGesture {
  private axis: 'zoom' | 'pan' | null = null;
  private lastMs = -Infinity;

  apply(w: ViewWindow, e: WheelLike, widthPx: number, nowMs: number): ViewWindow {
    const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? widthPx : 1;
    const dx = e.deltaX * unit;
    const dy = e.deltaY * unit;
    let axis: 'zoom' | 'pan';
    if (e.ctrlKey) axis = 'zoom';
    else if (e.shiftKey) axis = 'pan';
    else if (this.axis && nowMs - this.lastMs <= AXIS_HOLD_MS) axis = this.axis;
    else axis = Math.abs(dy) >= Math.abs(dx) ? 'zoom' : 'pan';
    if (!e.ctrlKey && !e.shiftKey) this.axis = axis;
    this.lastMs = nowMs;
    if (axis === 'zoom') return zoom(w, dy);
    // Shift turns a vertical wheel into panning
    const d = e.shiftKey && Math.abs(dy) > Math.abs(dx) ? dy : dx;
    return pan(w, d, widthPx);
  }
}

export interface Range {
  start: number;
  end: number;
}

/** The whole-reference strip's range: the reference recording, else the whole reviewable length. */
export function overviewRange(ref: { startSec: number; durationSec: number | null } | null, length: number): Range {
  if (ref && ref.durationSec && ref.durationSec > 0) return { start: ref.startSec, end: ref.startSec + ref.durationSec };
  return { start: 0, end: length };
}

export const centredAt = (w: ViewWindow, t: number): ViewWindow => ({ start: t - w.span / 2, span: w.span });

/** The strip's keys: arrows half a window, Page Up/Down a tenth of the range, Home/End the ends; null for other keys. */
export function overviewKey(w: ViewWindow, key: string, r: Range): ViewWindow | null {
  const tenth = (r.end - r.start) / 10;
  switch (key) {
    case 'ArrowLeft':
      return { start: w.start - w.span / 2, span: w.span };
    case 'ArrowRight':
      return { start: w.start + w.span / 2, span: w.span };
    case 'PageUp':
      return { start: w.start - tenth, span: w.span };
    case 'PageDown':
      return { start: w.start + tenth, span: w.span };
    case 'Home':
      return { start: r.start, span: w.span };
    case 'End':
      return { start: r.end - w.span, span: w.span };
    default:
      return null;
  }
}
