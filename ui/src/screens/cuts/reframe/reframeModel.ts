// The reframe inspector's rules: stored values, the "Sharp to" limit, captions, the level tool
// and the scope texts.
import { clampAsk, type ReframeAsk } from '../../../geometry/reframe';
import type { Cut, CutZoom } from '../model/types';

export const INSPECTOR_TITLE = 'Reframe picture';
export const GESTURE_HINT = 'Drag to move. Scroll to scale. Alt-drag to turn.';
export const RULER_HINT = 'Drag sideways, or click to type';
export const LEVEL_LABEL = 'Level (G)';
export const LEVEL_HINT = 'Drag along a line that should be level, or click its two ends';
export const LEVEL_SECOND = 'Now the other end of the line';
export const LEVEL_PAUSE = 'Pause to level';
export const LEVEL_UNAVAILABLE = 'Level preview is not available';
export const LEVEL_PLAYING = 'Preview follows when you let go';
export const TURN_FAILED = 'Could not turn the clip.';
export const LEVEL_MIN_PX = 12;
export const ZOOM_MAX_UNSET = 30;

export type Field = keyof ReframeAsk;
export const FIELDS: readonly Field[] = ['scale', 'x', 'y', 'rotation'];
export const FIELD_NAMES: Record<Field, string> = { scale: 'scale', x: 'X', y: 'Y', rotation: 'rotation' };

/** A value as stored: each field clamped to its limits only (320 → 300, −12 → −10). */
export const storedAsk = clampAsk;

/** The camera's values with the cut's own fields over them. */
export function effectiveAsk(camera: Partial<ReframeAsk> | undefined, cut: Cut | undefined): ReframeAsk {
  return clampAsk({ ...camera, ...(cut?.reframe ?? {}) });
}

/** The aspect of a "WxH" size turned by the clip's rotation (90 and 270 swap the sides). */
export function turnedAspect(size: string, rotation = 0): number | null {
  const m = /^(\d+)x(\d+)$/.exec(size.trim());
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  if (!(w > 0 && h > 0)) return null;
  const quarter = (((Math.round(rotation / 90) % 4) + 4) % 4) % 2 === 1;
  return quarter ? h / w : w / h;
}

/** How far one clip scales before it goes soft: 100 × h / (k × 1080), k = max(aspect, 16/9) / aspect. */
export function sharpLimit(size: string, rotation = 0): number | null {
  const m = /^(\d+)x(\d+)$/.exec(size.trim());
  const aspect = turnedAspect(size, rotation);
  if (!m || aspect === null) return null;
  const quarter = (((Math.round(rotation / 90) % 4) + 4) % 4) % 2 === 1;
  const h = quarter ? Number(m[1]) : Number(m[2]);
  const k = Math.max(aspect, 16 / 9) / aspect;
  return (100 * h) / (k * 1080);
}

/** The camera's limit: the lowest over its clips, or null when no size is known. */
export function cameraSharpLimit(clips: ReadonlyArray<{ size?: string | null; rotation?: number | null }>): number | null {
  let min: number | null = null;
  for (const c of clips) {
    const v = c.size ? sharpLimit(c.size, c.rotation ?? 0) : null;
    if (v !== null && (min === null || v < min)) min = v;
  }
  return min;
}

/** "Sharp to 200 %" or "Soft past 150 %". */
export function sharpCaption(limit: number, scale: number): string {
  return (scale > limit + 1e-9 ? 'Soft past ' : 'Sharp to ') + Math.round(limit) + ' %';
}

/** "With zoom up to 195 %" for the camera, "With zoom 180 %" for a cut with its own zoom. */
export function zoomCaption(scale: number, scope: 'camera' | 'cut', zoomMax: number | undefined, cutZoom: CutZoom | null | undefined): string {
  const own = scope === 'cut' && cutZoom && cutZoom.dir !== 'none' ? cutZoom : null;
  if (scope === 'cut' && cutZoom && cutZoom.dir === 'none') return 'With zoom ' + Math.round(scale) + ' %';
  if (own) return 'With zoom ' + Math.round(scale * (1 + own.amount / 100)) + ' %';
  return 'With zoom up to ' + Math.round(scale * (1 + (zoomMax ?? ZOOM_MAX_UNSET) / 100)) + ' %';
}

/**
 * The level tool: the rotation that makes the line from a to b level (y grows downwards). A
 * line shorter than 12 px changes nothing (null). The angle is folded into (−90°, 90°].
 */
export function levelRotation(current: number, a: { x: number; y: number }, b: { x: number; y: number }): number | null {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  if (Math.hypot(dx, dy) < LEVEL_MIN_PX) return null;
  let angle = (Math.atan2(-dy, dx) * 180) / Math.PI;
  if (angle <= -90) angle += 180;
  if (angle > 90) angle -= 180;
  return clampAsk({ rotation: current - angle }).rotation;
}

// ---- scope texts ----

export const SCOPE_TITLE = 'What you reframe';
export const scopeCutText = (n: number, atPlayhead: boolean) => `Cut ${n}` + (atPlayhead ? '' : ' · At playhead');
export const ownCountText = (cuts: number, own: number) => `${cuts} cuts, ${own} with their own`;

/** "The camera's value", or "Own scale and X" for the fields a cut sets itself. */
export function ownFieldsText(reframe: Partial<ReframeAsk> | null | undefined): string {
  const own = FIELDS.filter((f) => typeof reframe?.[f] === 'number').map((f) => FIELD_NAMES[f]);
  if (own.length === 0) return "The camera's value";
  return 'Own ' + own.join(' and ');
}

export const backToCameraText = (f: Field) => `Back to the camera's ${FIELD_NAMES[f]}`;
export const resetFieldText = (f: Field) => `Reset ${FIELD_NAMES[f]}`;

/** A typed ruler value: the number, or null (the old value stays). */
export function parseTyped(text: string): number | null {
  const v = Number(text.replace(',', '.').replace('%', '').replace('°', '').trim());
  return text.trim() !== '' && Number.isFinite(v) ? v : null;
}

export const USE_FOR_CAMERA = 'Use for the whole camera';
export const FOLLOWS_CAMERA = 'This cut follows the camera';
export const NEXT_OWN = 'Next own reframe';
export const PREVIOUS_OWN = 'Previous own reframe';
export const BEFORE_LABEL = 'Before';

/** Whether a cut carries any reframe value of its own. */
export const hasOwn = (c: Cut | undefined): boolean => !!c?.reframe && FIELDS.some((f) => typeof c.reframe?.[f] === 'number');

/** The next (dir 1) or previous (−1) cut of the same camera with its own values, or −1. */
export function nextOwn(cuts: readonly Cut[], from: number, dir: 1 | -1): number {
  const device = cuts[from]?.device_id;
  for (let i = from + dir; i >= 0 && i < cuts.length; i += dir) if (cuts[i].device_id === device && hasOwn(cuts[i])) return i;
  return -1;
}

/** Steps of the picture gestures and keys. */
export const MOVE_STEP = 1;
export const MOVE_STEP_BIG = 10;
export const TURN_STEP = 0.5;
export const SCALE_PER_WHEEL_PX = 0.1;
export const TURN_PER_PX = 0.05;

/**
 * The ask a picture gesture gives from where it started: a drag of (dx, dy) px in a box of
 * `width` × `height` moves the picture by the same share of the frame; with Option it turns it;
 * a wheel of `wheel` px scales it (up to scale up).
 */
export function gestureAsk(start: ReframeAsk, g: { dx?: number; dy?: number; turn?: boolean; wheel?: number }, box: { width: number; height: number }): ReframeAsk {
  const dx = g.dx ?? 0;
  const dy = g.dy ?? 0;
  if (g.wheel !== undefined) return clampAsk({ ...start, scale: start.scale - g.wheel * SCALE_PER_WHEEL_PX });
  if (g.turn) return clampAsk({ ...start, rotation: start.rotation + dx * TURN_PER_PX });
  return clampAsk({ ...start, x: start.x + (100 * dx) / Math.max(1, box.width), y: start.y + (100 * dy) / Math.max(1, box.height) });
}
