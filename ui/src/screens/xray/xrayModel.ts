// The X-Ray browser's data: the source's manifest and a clip's technical facts read from the
// backend's replies, the title, the native player's play arguments and the import requests.
import type { Rect } from '../../desktop/video';
import { formatTime } from '../../lib/format';

export const TEXT = {
  selectClip: 'Select a clip to preview',
  preparing: 'Preparing playable preview…',
  notAvailable: 'Preview not available',
  reopen: 'Preview unavailable. Reopen X-ray to try again.',
  checkDrive: 'Preview unavailable. Check the drive is connected and reopen X-ray.',
  disconnected: 'Drive disconnected. Reconnect it and open X-ray again.',
  empty: 'No recognized files on this volume.',
  importing: 'Import in progress: previews and metadata may load more slowly.',
  rotating: 'Rotating…',
  rotationFallback: "Preview can't show this rotation. The project still has it.",
  openFull: "Open the full clip at full quality in the system's video player",
  sendLayout: 'Send layout',
  sending: 'Sending…',
  layoutSent: 'Layout sent. Thanks!',
  importAll: 'Import all',
} as const;

export const scanFailedText = (message: string) =>
  `Couldn't scan this source (${message}). Check it's still connected and open X-ray again.`;
export const importSelectedText = (n: number) => `Import selected (${n})`;
export const unrecognizedText = (model: string | null) =>
  `Camera not recognized (detected: «${model || 'unknown'}»). Send the card layout so we can add support. No footage is sent.`;
export const LAYOUT_INCLUDES = [
  'file and folder names and file sizes',
  'technical details of up to two clips',
  'the app and macOS setup',
  "the Mac's identifier",
] as const;

/** The card type the backend gives a card it did not recognise. */
export const UNRECOGNIZED_TYPE = 'unknown_camera_candidate';

/** What the browser shows: a volume or folder by its path, or a camera of the open project. */
export type XraySource = { kind: 'volume'; path: string; label?: string } | { kind: 'device'; device_id: string; name?: string };

export interface XrayClip {
  path: string;
  /** the name shown, and the clip's name in a project camera */
  name: string;
  kind: string;
  thumbnail_url: string | null;
  duration: number | null;
  resolution: string | null;
  rotation: number;
  /** the card section the clip belongs to, when the card has several */
  section_id: string | null;
}

export interface XrayManifest {
  type: string;
  camera_model: string | null;
  /** the volume or folder the clips lie on, for the presence check */
  source_path: string | null;
  clips: XrayClip[];
}

type Rec = Record<string, unknown>;
const rec = (x: unknown): Rec => (x && typeof x === 'object' && !Array.isArray(x) ? (x as Rec) : {});
const str = (x: unknown): string | null => (typeof x === 'string' && x !== '' ? x : null);
const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);
export const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

/** "X-Ray · " and the source type with every "_" as a blank. */
export function xrayTitle(type: string | null | undefined): string {
  return 'X-Ray · ' + (type ?? '').replace(/_/g, ' ');
}

/** The manifest read defensively: clips without a path are dropped. */
export function parseManifest(reply: unknown, fallbackPath: string | null): XrayManifest {
  const r = rec(reply);
  const clips: XrayClip[] = [];
  for (const c of Array.isArray(r.clips) ? r.clips : []) {
    const o = rec(c);
    const path = str(o.path);
    if (!path) continue;
    clips.push({
      path,
      name: str(o.name) ?? str(o.clip_name) ?? baseName(path),
      kind: str(o.kind) ?? 'video',
      thumbnail_url: str(o.thumbnail_url),
      duration: num(o.duration),
      resolution: str(o.resolution),
      rotation: num(o.rotation) ?? 0,
      section_id: str(o.section_id) ?? (num(o.section_id) !== null ? String(o.section_id) : null),
    });
  }
  return { type: str(r.type) ?? '', camera_model: str(r.camera_model), source_path: str(r.source_path) ?? fallbackPath, clips };
}

/** The clip line under a thumbnail: duration and resolution. */
export function clipLine(c: XrayClip): string {
  return [c.duration !== null ? formatTime(c.duration) : null, c.resolution].filter(Boolean).join(' · ');
}

/** The technical facts of a clip, in the order they are shown, and its log profile. */
export interface ClipFacts {
  rows: Array<[label: string, value: string]>;
  profile: string | null;
}

const yes = (v: unknown): string | null => (v === true ? 'Yes' : str(v));

function sampleRate(v: unknown): string | null {
  const n = num(v);
  if (n === null) return str(v);
  return `${Number((n / 1000).toFixed(3))} kHz`;
}

/**
 * The reply of clip-meta (or one entry of meta): `format`, `bit_depth`, `sample_rate`,
 * `channels`, `timecode`, `bwf`, `sony_sidecar` and `log_profile`; missing facts are left out.
 */
export function parseFacts(reply: unknown): ClipFacts {
  const r = rec(reply);
  const bits = num(r.bit_depth);
  const channels = num(r.channels);
  const candidates: Array<[string, string | null]> = [
    ['Format', str(r.format)],
    ['Bit depth', bits !== null ? `${bits}-bit` : str(r.bit_depth)],
    ['Sample rate', sampleRate(r.sample_rate)],
    ['Channels', channels !== null ? String(channels) : str(r.channels)],
    ['Timecode', str(r.timecode)],
    ['BWF', yes(r.bwf)],
    ['Sony sidecar', yes(r.sony_sidecar)],
  ];
  return { rows: candidates.filter((e): e is [string, string] => e[1] !== null), profile: str(r.log_profile) };
}

/** The reply of meta {paths}: {clips: {path: facts}}; each clip's log profile, where one was found. */
export function parseProfiles(reply: unknown): Map<string, string> {
  const out = new Map<string, string>();
  for (const [path, facts] of Object.entries(rec(rec(reply).clips))) {
    const profile = parseFacts(facts).profile;
    if (profile) out.set(path, profile);
  }
  return out;
}

/**
 * The arguments of `xray_native_play`: the page rectangle of the preview box, the window's
 * inner height (0 when not positive) and the rotation only when it is not a whole number of
 * turns.
 */
export function nativePlayArgs(path: string, rect: Rect, innerHeight: number, rotation: number): Record<string, unknown> {
  const args: Record<string, unknown> = { path, rect, page_height: innerHeight > 0 ? innerHeight : 0 };
  if (Number.isFinite(rotation) && rotation % 360 !== 0) args.rotation = rotation;
  return args;
}

/** The import request of the whole source, or of the chosen clips only. */
export function importBody(sourcePath: string, include: readonly string[] | null, force = false, sectionId: string | null = null): Record<string, unknown> {
  const body: Record<string, unknown> = { source_path: sourcePath, verify: true, manual: true, resume_if_paused: true };
  if (sectionId !== null) body.section_id = sectionId;
  if (include) body.include_paths = [...include];
  if (force) body.force = true;
  return body;
}

/** The chosen clips by section, in the list's order: one import each (clips without a section together). */
export function importGroups(clips: readonly XrayClip[], chosen: ReadonlySet<string>): Array<{ section_id: string | null; paths: string[] }> {
  const groups = new Map<string | null, string[]>();
  for (const c of clips) {
    if (!chosen.has(c.path)) continue;
    const g = groups.get(c.section_id);
    if (g) g.push(c.path);
    else groups.set(c.section_id, [c.path]);
  }
  return [...groups].map(([section_id, paths]) => ({ section_id, paths }));
}
