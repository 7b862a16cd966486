// The export summary as the screen reads it, and the texts built from it: the figures row, the
// edit strip's shots, the header's titles and pills.
import { countText } from '../../lib/format';

export interface ExportSummary {
  cuts?: number | null;
  drops?: number | null;
  duration_s?: number | null;
  color_note?: unknown;
  project_identity?: Record<string, unknown> | null;
  project_instance?: unknown;
  clips_linked?: number | null;
  clips_total?: number | null;
  cameras_in_sync?: number | null;
  cameras?: number | null;
  audio_format?: string | null;
  fps?: number | null;
  resolution?: string | null;
  boosts?: number | null;
  coverage_pct?: number | null;
  uncovered_s?: number | null;
  [key: string]: unknown;
}

export interface Figure {
  label: string;
  value: string;
  detail: string;
  warn: boolean;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const plural = (n: number, one: string) => (n === 1 ? one : `${one}s`);

/** "1 h 5 min" from an hour, else "4 min 12 s" ("3 min" on the minute; "42 s" below one). */
export function durationText(seconds: number | null | undefined): string {
  const s = Math.max(0, Math.round(num(seconds) ?? 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
  return `${s} s`;
}

/** Frames per second with "p": whole rates as integers, others with two decimals ("29.97p"). */
export function fpsText(fps: number | null | undefined): string {
  const f = num(fps);
  if (f === null) return '';
  return `${Number.isInteger(f) ? String(f) : f.toFixed(2)}p`;
}

/** The coverage shown: 100 only when nothing is uncovered, else at most 99. */
export function coveragePercent(pct: number, uncovered: number | null): number {
  const complete = pct >= 100 && (uncovered === null || uncovered <= 0);
  return complete ? 100 : Math.min(99, Math.max(0, Math.round(pct)));
}

/** "42 s not covered" below a minute, else whole minutes. */
export function uncoveredText(seconds: number): string {
  return seconds < 60 ? `${Math.round(seconds)} s not covered` : `${Math.round(seconds / 60)} min not covered`;
}

/** What the project document knows, for the figures a summary leaves out (null: unknown). */
export interface ProjectFigures {
  cameras: number;
  clips: number | null;
  durationS: number | null;
  drops: number | null;
}

export interface FigureInputs {
  summary: ExportSummary;
  audioTracks: number;
  tracks: number;
  crowd: boolean;
  project?: ProjectFigures;
}

/** Shown for a figure that neither the summary nor the project knows. */
export const UNKNOWN_FIGURE = '–';

/** The figures row: the summary's figures, else the project's, never a made-up 0. */
export function figures({ summary: s, audioTracks, tracks, crowd, project }: FigureInputs): Figure[] {
  const cams = num(s.cameras) ?? project?.cameras ?? 0;
  const total = num(s.clips_total) ?? project?.clips ?? null;
  const linked = num(s.clips_linked);
  const inSync = num(s.cameras_in_sync);
  const camDetail = total === null ? [] : [countText(total, 'clip', 'clips')];
  const unlinked = linked === null || total === null ? 0 : Math.max(0, total - linked);
  if (linked !== null && total !== null) camDetail.push(unlinked > 0 ? `${unlinked} not linked` : 'all linked');
  if (inSync !== null) camDetail.push(inSync === 0 ? 'sync pending' : `${inSync}/${cams} in sync`);
  const dropCount = num(s.drops) ?? project?.drops ?? null;
  const drops = dropCount ?? 0;
  const duration = num(s.duration_s) ?? project?.durationS ?? null;
  const cuts = num(s.cuts) ?? 0;
  const pct = num(s.coverage_pct);
  const uncovered = num(s.uncovered_s);
  let cutDetail: string;
  let cutWarn = false;
  if (cuts === 0) cutDetail = 'no cut yet';
  else if (inSync === 0 || pct === null) cutDetail = 'coverage after sync';
  else {
    const shown = coveragePercent(pct, uncovered);
    cutDetail = `${shown}%` + (uncovered !== null && uncovered > 0 ? ` · ${uncoveredText(uncovered)}` : '');
    cutWarn = shown < 100;
  }
  return [
    { label: plural(cams, 'Camera'), value: String(cams), detail: camDetail.join(' · '), warn: unlinked > 0 || (inSync !== null && inSync < cams) },
    { label: plural(audioTracks, 'Audio track'), value: String(audioTracks), detail: s.audio_format ?? '', warn: false },
    { label: 'Duration', value: duration === null ? UNKNOWN_FIGURE : durationText(duration), detail: [fpsText(s.fps), s.resolution ?? ''].filter(Boolean).join(' · '), warn: false },
    { label: 'Tracklist', value: String(tracks), detail: crowd ? countText(num(s.boosts) ?? 0, 'boost', 'boosts') : '', warn: false },
    { label: plural(drops, 'Drop'), value: dropCount === null ? UNKNOWN_FIGURE : String(drops), detail: 'detected in the audio', warn: false },
    { label: plural(cuts, 'Cut'), value: String(cuts), detail: cutDetail, warn: cutWarn },
  ];
}

// ---- edit strip ----

export interface StripCut {
  t_start_sec: number;
  device_id: string;
}

export interface Shot {
  start: number;
  end: number;
  device: string;
  /** the camera's position in the project's camera order, modulo 5 */
  tint: number;
}

/**
 * Shots of the "full" sequence: from each cut's start (the first from 0) to the next start or
 * the duration, clipped to it; shots shorter than duration / 1,600 join their neighbour (the
 * one before, or the next for the first).
 */
export function stripShots(cuts: StripCut[], duration: number, cameraOrder: string[]): Shot[] {
  if (!(duration > 0)) return [];
  const sorted = [...cuts].filter((c) => Number.isFinite(c.t_start_sec)).sort((a, b) => a.t_start_sec - b.t_start_sec);
  const tint = (d: string) => Math.max(0, cameraOrder.indexOf(d)) % 5;
  let shots: Shot[] = [];
  sorted.forEach((c, i) => {
    const start = i === 0 ? 0 : Math.min(duration, Math.max(0, c.t_start_sec));
    const end = i + 1 < sorted.length ? Math.min(duration, Math.max(0, sorted[i + 1].t_start_sec)) : duration;
    if (end > start) shots.push({ start, end, device: c.device_id, tint: tint(c.device_id) });
  });
  const min = duration / 1600;
  for (let i = 0; i < shots.length && shots.length > 1; ) {
    const s = shots[i];
    if (s.end - s.start >= min) {
      i++;
      continue;
    }
    if (i > 0) shots[i - 1] = { ...shots[i - 1], end: s.end };
    else shots[1] = { ...shots[1], start: s.start };
    shots = [...shots.slice(0, i), ...shots.slice(i + 1)];
  }
  return shots;
}

/** Drop times strictly inside the duration. */
export const dropTicks = (drops: number[], duration: number) => drops.filter((t) => Number.isFinite(t) && t > 0 && t < duration);

// ---- header ----

export type Phase = 'ready' | 'exporting' | 'rendering' | 'done';

export interface ExportResult {
  output_path?: string | null;
  prproj_path?: string | null;
  prproj_skipped?: boolean;
  target?: string | null;
  davinci_luts?: number | null;
  davinci_markers?: number | null;
  davinci_compounds?: number | null;
  davinci_main?: string | null;
  davinci_cut_markers?: number | boolean | null;
  davinci_script?: string | null;
  mix_stale?: boolean;
  mixed_stems?: number | null;
  mix_included?: boolean;
  mix_hint?: string | null;
  mix_hint_default?: boolean;
  [key: string]: unknown;
}

export const SKIPPED_TOOLTIP = 'These phases were not completed; the exported files will reflect that.';
export const STALE_PILL = 'Mix out of date: export uses raw clips';
export const STALE_TOOLTIP = 'mix.json changed since the last render. Re-render the mix to export stems.';

/** "Sync" when the project is not synced, "Tracklist" when it has no tracks. */
export function missingPhases(synced: boolean, tracks: number): string[] {
  return [...(synced ? [] : ['Sync']), ...(tracks > 0 ? [] : ['Tracklist'])];
}

export function headerText(phase: Phase, result: ExportResult | null, missing: string[]): { title: string; line: string } {
  switch (phase) {
    case 'exporting':
      return { title: 'Generating XML', line: 'Building multicam sequence…' };
    case 'rendering':
      return { title: 'Rendering mix', line: 'Rendering the audio mix first. Export continues automatically…' };
    case 'done':
      if (!result?.output_path) return { title: 'Export complete', line: 'Already exported. Export again to refresh the file.' };
      return { title: 'Export complete', line: result.target === 'resolve' ? 'Ready to open in DaVinci Resolve' : 'Ready to open in Premiere Pro' };
    default:
      return {
        title: 'Ready to export',
        line: missing.length ? `Exporting without ${missing.map((m) => m.toLowerCase()).join(', ')}` : 'All phases complete: timeline assembled',
      };
  }
}

/** The mix pill of a finished export ({text, tooltip}) or null. */
export function mixPill(r: ExportResult | null): { text: string; tooltip: string } | null {
  if (!r) return null;
  const hint = r.mix_hint || null;
  if (!r.mix_stale && !(hint && !r.mix_hint_default)) return null;
  return { text: hint ?? STALE_PILL, tooltip: hint ?? STALE_TOOLTIP };
}

/** "Audio: 3 mixed stems + muted mix", or "Audio: <default hint>", or null. */
export function audioLine(r: ExportResult | null): string | null {
  if (!r) return null;
  const n = num(r.mixed_stems);
  if (n !== null && n > 0) return `Audio: ${n} mixed ${n === 1 ? 'stem' : 'stems'}${r.mix_included ? ' + muted mix' : ''}`;
  if (r.mix_hint && r.mix_hint_default) return `Audio: ${r.mix_hint}`;
  return null;
}
