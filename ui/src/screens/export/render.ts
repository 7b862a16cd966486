// The render section's choices and texts: formats, quality presets, the main button, the
// estimate's format, space and error lines.
import { formatBytes, formatTime } from '../../lib/format';

export const FORMATS = ['16:9', '9:16', '1:1', '4:5', '3:4', '4:3'] as const;
export type Format = (typeof FORMATS)[number];
export const PRESETS = [
  { id: 'social', label: 'Social' },
  { id: 'youtube', label: 'YouTube' },
  { id: 'edit', label: 'Edit' },
  { id: 'preview', label: 'Preview' },
] as const;
export type Preset = (typeof PRESETS)[number]['id'];

export const FOLDER_UNAVAILABLE = 'This folder is not available. Reconnect the drive or pick another folder.';
export const NOT_ENOUGH_SPACE = 'Not enough space in this folder';
export const ESTIMATE_FAILED = 'Could not estimate the render.';
export const SEQUENCES_FAILED = 'Could not load sequences.';
export const START_FAILED = 'Could not start the render.';
export const FOLDER_FAILED = 'Could not choose a folder.';
export const BUSY_TOOLTIP = 'An export is already running. Wait for it to finish.';

export interface RenderSequence {
  id: string;
  label: string;
  has_cuts: boolean;
  duration: number | null;
}

export interface Estimate {
  folder?: string | null;
  available?: boolean;
  free?: number | null;
  needed?: number | null;
  bytes?: number | null;
  outputs?: { format: string; codec: string; width: number; height: number; audio: string }[];
  audio?: string | null;
  [key: string]: unknown;
}

/** Sequences of a renders/sequences reply, unreadable rows left out. */
export function readSequences(reply: unknown): RenderSequence[] {
  const list = Array.isArray(reply) ? reply : (reply as { sequences?: unknown })?.sequences;
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object' && typeof (s as { id?: unknown }).id === 'string')
    .map((s) => ({
      id: s.id as string,
      label: typeof s.label === 'string' ? s.label : (s.id as string),
      has_cuts: s.has_cuts === true,
      duration: typeof s.duration === 'number' && Number.isFinite(s.duration) ? s.duration : null,
    }));
}

/** h:mm:ss from an hour, else m:ss. */
export const sequenceDuration = (s: number | null) => (s === null ? '' : formatTime(Math.round(s)));

/** Formats in the order they are offered. */
export const orderedFormats = (chosen: Iterable<string>) => {
  const set = new Set(chosen);
  return FORMATS.filter((f) => set.has(f));
};

export const needsFraming = (formats: string[]) => formats.some((f) => f !== '16:9');

/** The main button: "Render videos" with nothing chosen, "Continue to framing", or "Render n video(s)". */
export function renderButtonLabel(sequences: number, formats: string[]): string {
  if (sequences === 0 || formats.length === 0) return 'Render videos';
  if (needsFraming(formats)) return 'Continue to framing';
  return renderCountLabel(sequences * formats.length);
}

export const renderCountLabel = (n: number) => `Render ${n} ${n === 1 ? 'video' : 'videos'}`;

/** codec · w×h for format · audio, of the first format's output. */
export function formatLine(e: Estimate | null): string | null {
  const o = e?.outputs?.[0];
  if (!o) return null;
  return `${o.codec} · ${o.width}×${o.height} for ${o.format} · ${o.audio}`;
}

/** "About 4.2 GB, 120 GB free" when something is selected, else "120 GB free". */
export function spaceText(e: Estimate | null, selected: boolean): string | null {
  if (!e || typeof e.free !== 'number') return null;
  if (selected && typeof e.bytes === 'number') return `About ${formatBytes(e.bytes)}, ${formatBytes(e.free)} free`;
  return `${formatBytes(e.free)} free`;
}

/** The estimate's own refusal: the folder missing, or too little room. */
export function estimateProblem(e: Estimate | null): string | null {
  if (!e) return null;
  if (e.available === false || typeof e.free !== 'number') return FOLDER_UNAVAILABLE;
  if (typeof e.needed === 'number' && e.needed > e.free) return NOT_ENOUGH_SPACE;
  return null;
}

export const audioText = (mix: boolean, crowd: boolean) =>
  mix ? `Audio: the mix from the Audio tab${crowd ? ', with crowd boosts' : ''}` : 'Audio: the DJ feed. Render a mix in the Audio tab to use it.';

export const jobsText = (n: number) => `${n} videos in the Job Center`;
