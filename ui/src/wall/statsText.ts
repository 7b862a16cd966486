// Texts of the wall's statistics: the drift report, the fix-up hint, rectangles and the summary
// that decides when the statistics are published again.
import type { Rect, VideoStats } from '../desktop/video';

const one = (v: number) => v.toFixed(1);

export function rectText(r: Rect | null | undefined): string {
  if (!r) return '-';
  return `x ${one(r.x)} y ${one(r.y)} w ${one(r.width)} h ${one(r.height)}`;
}

/** "wall put back once" / "wall put back 3x, last 1.5px, -2.0px"; null without fix-ups. */
export function fixupHint(s: VideoStats | null | undefined): string | null {
  const n = s?.wall_fixups ?? 0;
  if (!(n > 0)) return null;
  let t = 'wall put back ' + (n === 1 ? 'once' : `${n}x`);
  const last = s?.wall_last_fixup;
  if (Array.isArray(last) && last.length === 2) t += `, last ${one(last[0])}px, ${one(last[1])}px`;
  return t;
}

/** The wall's offset from where it was asked to be: real − wanted, as [dx, dy]. */
export function drift(real: Rect, wanted: Rect): [number, number] {
  return [real.x - wanted.x, real.y - wanted.y];
}

export function driftNote(real: Rect, wanted: Rect): string {
  const [dx, dy] = drift(real, wanted);
  return `wall off by ${one(dx)}px, ${one(dy)}px`;
}

const v = (x: unknown) => (x === null || x === undefined ? '-' : String(x));

/** The report of a wall that moved by itself, one text with a line per fact. */
export function driftReport(s: VideoStats, wanted: Rect, innerHeight: number, cells: readonly { id: string; rect: Rect | null }[]): string {
  const real = s.wall_real ?? null;
  const diff = real ? { x: real.x - wanted.x, y: real.y - wanted.y, width: real.width - wanted.width, height: real.height - wanted.height } : null;
  return [
    "[compositor] il muro si e' spostato da solo (R-10 bis)",
    '  muro VERO    ' + rectText(real),
    '  muro VOLUTO  ' + rectText(wanted),
    '  scarto       ' + rectText(diff),
    '  guscio       chiesto ' + rectText(s.wall_asked) + ', base ' + rectText(s.wall_base),
    '  rimessi      ' + v(s.wall_fixups ?? 0),
    '  altezze      ospite ' + v(s.host_height) + ' / innerHeight ' + v(innerHeight),
    '  scarto ospite ' + v(s.host_viewport_top) + ' (safe area ' + v(s.host_safe_area_top) + ')',
    ...cells.map((c) => '  cella ' + c.id + ' ' + rectText(c.rect)),
  ].join('\n');
}

/** What a change of the published statistics is judged by. */
export function statsSummary(s: VideoStats | null): string {
  if (!s) return 'null';
  return JSON.stringify([s.wall_fixups ?? 0, (s.cells ?? []).map((c) => [c.id, c.device_id, c.state, c.reason, c.source ?? null])]);
}
