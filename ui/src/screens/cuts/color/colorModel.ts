// Colour of the Cuts screen: LUT names, camera rows, detection texts, looks, and the bake that
// turns the colour settings into the LUT list the native wall applies.
import type { CameraColor, ColorSettings, LookEntry } from '../model/types';

export const STOCK_LUTS: ReadonlyArray<readonly [string, string, string]> = [
  ['SLog3_SGamut3Cine_to_Rec709', 'S-Log3 S-Gamut3.Cine to Rec.709', 'S-Log3 Cine'],
  ['SLog3_SGamut3_to_Rec709', 'S-Log3 S-Gamut3 to Rec.709', 'S-Log3'],
  ['CanonLog_to_Rec709', 'Canon Log to Rec.709', 'C-Log'],
  ['CanonLog3_to_Rec709', 'Canon Log 3 to Rec.709', 'C-Log 3'],
  ['DLog_to_Rec709', 'D-Log to Rec.709', 'D-Log'],
  ['DLogM_to_Rec709', 'D-Log M to Rec.709', 'D-Log M'],
  ['FLog_to_Rec709', 'F-Log to Rec.709', 'F-Log'],
  ['FLog2_to_Rec709', 'F-Log2 to Rec.709', 'F-Log2'],
  ['NLog_to_Rec709', 'N-Log to Rec.709', 'N-Log'],
  ['BMDFilmGen5_to_Rec709', 'Blackmagic Film Gen 5 to Rec.709', 'BMD Gen 5'],
  ['HLG_to_Rec709', 'HLG to Rec.709', 'HLG'],
];

export interface LutEntry {
  id: string;
  name?: string;
  [key: string]: unknown;
}

/** A name made from the id: after the first ":", without an 8-hex-digit "-" prefix and ".cube", "_to_" as " to ", "_" as blanks. */
export function nameFromId(id: string): string {
  const colon = id.indexOf(':');
  let s = colon >= 0 ? id.slice(colon + 1) : id;
  s = s.replace(/^[0-9a-fA-F]{8}-/, '').replace(/\.cube$/i, '');
  return s.replace(/_to_/g, ' to ').replace(/_/g, ' ');
}

/** Full and short name of a LUT: the stock table, else the list's name, else one made from the id. */
export function lutNames(id: string, list: readonly LutEntry[] = []): { name: string; short: string } {
  if (id.startsWith('stock:')) {
    const row = STOCK_LUTS.find((r) => r[0] === id.slice(6));
    if (row) return { name: row[1], short: row[2] };
  }
  const listed = list.find((e) => e.id === id)?.name;
  const name = typeof listed === 'string' && listed.trim() ? listed : nameFromId(id);
  return { name, short: name };
}

/** Whole 0..100 (100.4 → 100); anything else reads 100. */
export const clampIntensity = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : 100);

export const cameraColor = (c: ColorSettings | undefined, device: string): Required<Pick<CameraColor, 'intensity'>> & CameraColor => {
  const e = c?.cameras?.[device];
  return { conversion: e && 'conversion' in e ? (e.conversion ?? null) : 'auto', intensity: clampIntensity(e?.intensity), proxies_rec709: e?.proxies_rec709 };
};

export type ProxiesDetected = 'rec709' | 'same' | 'log' | 'mixed' | 'unknown';
export interface Detection {
  auto_conversion?: string | null;
  proxies_detected?: ProxiesDetected;
  missing?: string[];
}

export const DETECTION_TEXTS: Record<ProxiesDetected, string> = {
  rec709: 'Detected from camera metadata: Rec.709',
  same: 'Detected from camera metadata: Rec.709, same as the originals',
  log: 'Detected from camera metadata: Log',
  mixed: 'Some proxies are Rec.709, some are not. Conversion stays on.',
  unknown: 'Not found in camera metadata. Conversion stays on.',
};
export const INTENSITY_WORD = 'Intensity';
export const NO_CAMERAS_TEXT = 'No cameras in this project.';
export const LUT_MISSING_TEXT = 'LUT file missing';

export interface CameraRow {
  word: string;
  detail: string;
  missing: boolean;
}

/** A camera's row: conversion word and detail, with the proxies and intensity notes. */
export function cameraRow(color: ColorSettings | undefined, device: string, det: Detection | undefined, list: readonly LutEntry[] = []): CameraRow {
  const c = cameraColor(color, device);
  let word: string;
  let detail: string;
  let applied: string | null;
  if (c.conversion === 'auto') {
    applied = det?.auto_conversion ?? null;
    word = 'Auto';
    detail = applied ? lutNames(applied, list).name : 'No conversion';
  } else if (c.conversion === null) {
    applied = null;
    word = 'None';
    detail = 'As shot';
  } else {
    applied = c.conversion ?? null;
    const n = lutNames(c.conversion ?? '', list);
    word = n.short;
    detail = n.name;
  }
  const rec709 = c.proxies_rec709 === true || (c.proxies_rec709 === undefined && det?.proxies_detected === 'rec709');
  if (applied && rec709) detail = 'Skipped on proxies';
  if (c.intensity !== 100) detail += ` · ${INTENSITY_WORD} ${c.intensity}%`;
  return { word, detail, missing: !!applied && !!det?.missing?.includes(applied) };
}

export const looksSummary = (look: readonly LookEntry[] | undefined) => {
  const n = look?.length ?? 0;
  return n === 0 ? 'None' : n === 1 ? '1 look' : `${n} looks`;
};

/** Moves look `from` to `to`; an index outside the list changes nothing. */
export function moveLook(look: readonly LookEntry[], from: number, to: number): LookEntry[] {
  if (from < 0 || from >= look.length || to < 0 || to >= look.length) return look.slice();
  const out = look.slice();
  const [x] = out.splice(from, 1);
  out.splice(to, 0, x);
  return out;
}

export function removeLook(look: readonly LookEntry[], i: number): LookEntry[] {
  return i < 0 || i >= look.length ? look.slice() : look.filter((_, k) => k !== i);
}

export function setLookIntensity(look: readonly LookEntry[], i: number, v: number): LookEntry[] {
  return i < 0 || i >= look.length ? look.slice() : look.map((l, k) => (k === i ? { ...l, intensity: clampIntensity(v) } : l));
}

/** Sets one camera's colour field, keeping the others. */
export function setCameraColor(color: ColorSettings | undefined, device: string, patch: Partial<CameraColor>): ColorSettings {
  const cur = color?.cameras?.[device] ?? {};
  const next: CameraColor = { ...cur, ...patch };
  if ('intensity' in patch) next.intensity = clampIntensity(patch.intensity);
  return { ...color, cameras: { ...(color?.cameras ?? {}), [device]: next } };
}

/** LUT ids the bake renamed: the old id of each camera conversion and look → the new one. */
export function renamedLuts(before: ColorSettings | undefined, after: ColorSettings | undefined): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const [dev, c] of Object.entries(before?.cameras ?? {})) {
    const a = c.conversion;
    const b = after?.cameras?.[dev]?.conversion;
    if (typeof a === 'string' && typeof b === 'string' && a !== b && a !== 'auto') out.push([a, b]);
  }
  (before?.look ?? []).forEach((l, i) => {
    const b = after?.look?.[i]?.lut;
    if (typeof b === 'string' && b !== l.lut) out.push([l.lut, b]);
  });
  return out;
}

// ---- status words of the wall cells ----

export const BYPASS_LABEL = 'Bypass';
export const BYPASS_HINT = 'Show the picture without LUTs (L)';
export const NOT_NATIVE_TEXT = 'LUT preview needs the native engine';
export function lutStatus(o: { onAir: boolean; bypass: boolean; failed: boolean; baking: boolean }): string {
  const word = o.bypass ? 'LUT off' : o.failed ? 'Not applied' : o.baking ? 'Updating…' : '';
  return word ? (o.onAir ? '' : 'Not on air · ') + word : '';
}

// ---- the LUT chooser ----

export const LUT_GROUPS = ['Included', 'Library', 'Project'] as const;
export type LutGroup = (typeof LUT_GROUPS)[number];
export const ADD_CUBE_LABEL = 'Add .cube file…';
export const ADD_CUBE_FAILED = 'Could not add the LUT file.';
export const LUTS_LOAD_FAILED = 'Could not load LUTs.';
export const EMPTY_LIBRARY = 'No LUTs in your library.';
export const NO_LUTS = 'No LUTs yet.';

export const lutGroup = (id: string): LutGroup => (id.startsWith('stock:') ? 'Included' : id.startsWith('proj:') ? 'Project' : 'Library');

/** The chooser's groups: the stock conversions, then the list's LUTs by their id's prefix. */
export function chooserGroups(list: readonly LutEntry[]): Record<LutGroup, string[]> {
  const out: Record<LutGroup, string[]> = { Included: STOCK_LUTS.map((r) => 'stock:' + r[0]), Library: [], Project: [] };
  for (const e of list) {
    const g = lutGroup(e.id);
    if (!out[g].includes(e.id)) out[g].push(e.id);
  }
  return out;
}

export const addLook = (look: readonly LookEntry[] | undefined, lut: string): LookEntry[] => [...(look ?? []), { lut, intensity: 100 }];
