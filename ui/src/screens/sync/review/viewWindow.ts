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
