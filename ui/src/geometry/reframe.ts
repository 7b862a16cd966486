// The page's copy of the wall's reframe geometry, so that the fallback grid and the reframe
// inspector show a reframe exactly as the native wall does: zoom, pan and turn of one camera's
// picture inside the 16:9 output frame.

export const FRAME_ASPECT = 16 / 9;

export interface ReframeAsk {
  /** percent, 100..300 */
  scale: number;
  /** percent of the frame width, −100..100 */
  x: number;
  /** percent of the frame height, −100..100 */
  y: number;
  /** degrees, −10..10 */
  rotation: number;
}

export const NEUTRAL_ASK: Readonly<ReframeAsk> = Object.freeze({ scale: 100, x: 0, y: 0, rotation: 0 });

const clamp = (v: unknown, lo: number, hi: number, dflt: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : dflt;

/** Each field clamped to its range; missing or non-finite fields take the neutral value. */
export function clampAsk(a: Partial<Record<keyof ReframeAsk, unknown>> | null | undefined): ReframeAsk {
  return {
    scale: clamp(a?.scale, 100, 300, 100),
    x: clamp(a?.x, -100, 100, 0),
    y: clamp(a?.y, -100, 100, 0),
    rotation: clamp(a?.rotation, -10, 10, 0),
  };
}

export function isNeutral(a: ReframeAsk): boolean {
  return a.scale === 100 && a.x === 0 && a.y === 0 && a.rotation === 0;
}

export interface ResolvedReframe extends ReframeAsk {
  /** the scale (percent) the pan and turn need to keep the frame covered */
  need: number;
}

/**
 * What the wall really shows for an ask on a clip of aspect `clipAspect`: the pan limited so
 * the turned frame stays inside the picture, and the scale raised to what coverage needs
 * (never above 300 %).
 */
export function resolveReframe(ask: Partial<ReframeAsk> | null | undefined, clipAspect: number): ResolvedReframe {
  const a = clampAsk(ask);
  const F = FRAME_ASPECT;
  const c = Number.isFinite(clipAspect) && clipAspect > 0 ? clipAspect : F;
  const m = Math.max(c, F);
  const h = m / c;
  const th = (a.rotation * Math.PI) / 180;
  const cos = Math.cos(th);
  const sin = Math.sin(th);
  const X = a.x / 100;
  const Y = a.y / 100;
  const k = (F * cos + Math.abs(sin)) / 2;
  const s = (F * Math.abs(sin) + cos) / 2;
  const rx = 1.5 * m - k;
  const ry = 1.5 * h - s;
  const ox = Math.min(rx, Math.max(-rx, F * X * cos + Y * sin));
  const oy = Math.min(ry, Math.max(-ry, Y * cos - F * X * sin));
  const C = Math.max((k + Math.abs(ox)) / (m / 2), (s + Math.abs(oy)) / (h / 2));
  // the clamped offset turned back into the frame's axes
  const bx = ox * cos - oy * sin;
  const by = ox * sin + oy * cos;
  return {
    scale: 100 * Math.min(3, Math.max(a.scale / 100, C)),
    need: 100 * C,
    x: (100 * bx) / F,
    y: 100 * by,
    rotation: a.rotation,
  };
}

export interface BoxSize {
  width: number;
  height: number;
}

/** The CSS variables of a reframed video element ("--rf-w", "--rf-h", "--rf-transform"). */
export interface ReframeCss {
  '--rf-w': string;
  '--rf-h': string;
  '--rf-transform': string;
}

const num = (v: number): string => String(Math.round(v * 1e6) / 1e6);

/** A reframed element in a box: its size (fractions of the box) and transform about its centre. */
export interface ReframePlacement {
  width: number;
  height: number;
  /** translation in px */
  tx: number;
  ty: number;
  rotation: number;
  scale: number;
}

/**
 * Where the picture goes in a box of the frame's aspect for a reframe: the element covers
 * (m, m / c) frame heights, is scaled, turned and moved; `zoom` is the program zoom (at least 1).
 */
export function reframePlacement(ask: Partial<ReframeAsk> | null | undefined, clipAspect: number, box: BoxSize, zoom = 1): ReframePlacement {
  const z = Number.isFinite(zoom) ? Math.max(1, zoom) : 1;
  const r = resolveReframe(ask, clipAspect);
  const F = FRAME_ASPECT;
  const c = Number.isFinite(clipAspect) && clipAspect > 0 ? clipAspect : F;
  const m = Math.max(c, F);
  return {
    width: m / F,
    height: m / c,
    tx: ((z * r.x) / 100) * box.width,
    ty: ((z * r.y) / 100) * box.height,
    rotation: r.rotation,
    scale: (z * r.scale) / 100,
  };
}

/**
 * The CSS variables for a reframe; null for a missing ask or the neutral one at zoom 1: the
 * element then keeps its plain fitted picture.
 */
export function reframeCss(ask: Partial<ReframeAsk> | null | undefined, clipAspect: number, box: BoxSize, zoom = 1): ReframeCss | null {
  const z = Number.isFinite(zoom) ? Math.max(1, zoom) : 1;
  if (!ask || (isNeutral(clampAsk(ask)) && z === 1)) return null;
  const p = reframePlacement(ask, clipAspect, box, z);
  return {
    '--rf-w': `${num(p.width * 100)}%`,
    '--rf-h': `${num(p.height * 100)}%`,
    '--rf-transform': `translate(${num(p.tx)}px, ${num(p.ty)}px) rotate(${num(p.rotation)}deg) scale(${num(p.scale)})`,
  };
}
