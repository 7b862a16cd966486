// The screen's stored choices. Every read is checked; a value that does not fit reads as the default.
import type { WorkArea } from './edits';

export type CutsView = 'grid' | 'program' | 'mix';
export const VIEW_LABELS: Record<CutsView, string> = { grid: 'Multicam', program: 'Program', mix: 'Split' };

export const KEY_VIEW = 'quarn.cuts.view';
export const KEY_SPLIT = 'quarn.cuts.splitRatio';
export const KEY_BYPASS = 'quarn.cuts.lutBypass';
export const KEY_REFRAME_ON = 'ruxo.cuts.reframe';
export const workareaKey = (project: string, sequence: string) =>
  'quarn.cuts.workarea.' + project + (sequence === 'full' ? '' : '\u0000' + sequence);
export const inspectorWidthKey = (panel: 'reframe' | 'color') => 'quarn.cuts.inspectorWidth.' + panel;
export const playbackKey = (project: string) => 'quarn.cuts.playback.' + project;

export const SPLIT_DEFAULT = 0.5;
export const SPLIT_MIN = 0.1;
export const SPLIT_MAX = 0.9;
export const PLAYBACK_DENOMS = [1, 2, 4, 8] as const;

export interface PrefStorage {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

function parseJson(s: string | null): unknown {
  if (s === null) return null;
  try {
    return JSON.parse(s);
  } catch {
    return null;
  }
}

export function readView(st: PrefStorage): CutsView {
  const v = st.getItem(KEY_VIEW);
  return v === 'grid' || v === 'program' || v === 'mix' ? v : 'grid';
}

/** The wall's share of the Split view: a value outside 0.1..0.9 reads as the default, not the nearest limit. */
export function readSplit(st: PrefStorage): number {
  const raw = st.getItem(KEY_SPLIT);
  const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(v) && v >= SPLIT_MIN && v <= SPLIT_MAX ? v : SPLIT_DEFAULT;
}

export const clampSplit = (v: number) => (Number.isFinite(v) ? Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, v)) : SPLIT_DEFAULT);

export function readWorkArea(st: PrefStorage, project: string, sequence: string): WorkArea | null {
  const v = parseJson(st.getItem(workareaKey(project, sequence))) as Record<string, unknown> | null;
  if (!v || typeof v !== 'object') return null;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : null);
  const inSec = num(v.inSec);
  const outSec = num(v.outSec);
  if (inSec === null && outSec === null) return null;
  if (inSec !== null && outSec !== null && outSec <= inSec) return null;
  return { inSec, outSec };
}

export const readBypass = (st: PrefStorage) => st.getItem(KEY_BYPASS) === '1';
export const readReframeOn = (st: PrefStorage) => {
  const v = st.getItem(KEY_REFRAME_ON);
  return v === null || v === '1';
};

export type InspectorWidth = 'narrow' | 'wide' | number;
export function readInspectorWidth(st: PrefStorage, panel: 'reframe' | 'color'): InspectorWidth {
  const v = st.getItem(inspectorWidthKey(panel));
  if (v === 'narrow' || v === 'wide') return v;
  const n = v === null ? NaN : Number(v);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : 'narrow';
}

export const INSPECTOR_NARROW_PX = 300;
export const INSPECTOR_WIDE_PX = 440;
export const INSPECTOR_MIN_PX = 240;
export const INSPECTOR_MAX_PX = 720;
export const INSPECTOR_WIDTH_HINT = 'Drag to resize. Double-click for narrow or wide';

/** The inspector's width in pixels: the two named widths, or a stored width kept within limits. */
export function inspectorPixels(w: InspectorWidth): number {
  if (w === 'narrow') return INSPECTOR_NARROW_PX;
  if (w === 'wide') return INSPECTOR_WIDE_PX;
  return Math.min(INSPECTOR_MAX_PX, Math.max(INSPECTOR_MIN_PX, Math.round(w)));
}

/** A double-click on the edge: wide from narrow, else narrow. */
export const toggledWidth = (w: InspectorWidth): InspectorWidth => (w === 'narrow' ? 'wide' : 'narrow');

export interface PlaybackChoice {
  proxy: boolean;
  denom: 1 | 2 | 4 | 8;
}
export function readPlayback(st: PrefStorage, project: string): PlaybackChoice {
  const v = parseJson(st.getItem(playbackKey(project))) as Record<string, unknown> | null;
  const proxy = v && typeof v.proxy === 'boolean' ? v.proxy : true;
  const d = v?.denom;
  const denom = (PLAYBACK_DENOMS as readonly unknown[]).includes(d) ? (d as PlaybackChoice['denom']) : 1;
  return { proxy, denom };
}
