// What the Cuts screen reads from the project document: cameras in wall order, placed clips,
// the set's length, drops with their menu labels.
import { formatTime } from '../../../lib/format';
import { PLACED_STATUSES, type PlacedClip } from './scope';

export interface CameraInfo {
  id: string;
  name: string;
}

type Rec = Record<string, unknown>;
const arr = (x: unknown): Rec[] => (Array.isArray(x) ? x.filter((e): e is Rec => !!e && typeof e === 'object') : []);
const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);

/** Cameras in wall order (their `order`, then as listed). */
export function camerasOf(doc: Rec): CameraInfo[] {
  return arr(doc.cameras)
    .map((c, i) => ({ c, i }))
    .filter(({ c }) => typeof c.device_id === 'string')
    .sort((a, b) => (num(a.c.order) ?? a.i) - (num(b.c.order) ?? b.i) || a.i - b.i)
    .map(({ c }) => ({ id: c.device_id as string, name: typeof c.name === 'string' && c.name ? c.name : (c.device_id as string) }));
}

/** Clips with a place on the session timeline, from the sync results. */
export function placedClipsOf(doc: Rec): PlacedClip[] {
  const sync = (doc.sync_data ?? {}) as Rec;
  return arr(sync.corvane_results)
    .map((r) => ({ r, off: num(r.offset_seconds), dur: num(r.duration_seconds) }))
    .filter(({ r, off, dur }) => typeof r.device_id === 'string' && off !== null && dur !== null && dur > 0)
    .map(({ r, off, dur }) => ({
      device_id: r.device_id as string,
      start_sec: off!,
      end_sec: off! + dur!,
      status: String(r.status ?? ''),
      clip_name: typeof r.clip_name === 'string' ? r.clip_name : undefined,
      size: typeof r.resolution === 'string' ? r.resolution : null,
      rotation: num(r.rotation) ?? 0,
    }));
}

/** The set's end: the session length when the document gives it, else the last placed clip's end. */
export function setEndOf(doc: Rec, clips: readonly PlacedClip[]): number {
  const given = num(doc.session_duration_sec);
  if (given !== null && given > 0) return given;
  return clips.reduce((m, c) => Math.max(m, c.end_sec), 0);
}

export interface DropEntry {
  t: number;
  label: string;
}

/** Menu labels of the drops: "<track title> Drop <n>" inside a track, else "Drop <m:ss>". */
export function dropEntries(drops: readonly number[], tracks: readonly Rec[]): DropEntry[] {
  const counts = new Map<Rec, number>();
  return [...drops]
    .filter((t) => Number.isFinite(t))
    .sort((a, b) => a - b)
    .map((t) => {
      const tr = tracks.find((x) => (num(x.start_time) ?? Infinity) <= t && t < (num(x.end_time) ?? -Infinity) && typeof x.title === 'string' && x.title);
      if (!tr) return { t, label: `Drop ${formatTime(t)}` };
      const n = (counts.get(tr) ?? 0) + 1;
      counts.set(tr, n);
      return { t, label: `${tr.title as string} Drop ${n}` };
    });
}

/** "Cut 1:10–2:30" for an In/Out entry. */
export const inOutLabel = (a: number, b: number) => `Cut ${formatTime(a)}–${formatTime(b)}`;

/** A choice of the New sequence menu: its label and the body that creates it. */
export interface NewSequenceChoice {
  label: string;
  body: Record<string, unknown>;
}

const SAME_TIME = 1e-6;
const sameTime = (a: unknown, b: number) => typeof a === 'number' && Math.abs(a - b) < SAME_TIME;

/**
 * The New sequence menu's choices: each drop, and the In/Out when both are set, less those a
 * sequence already stands for (by its label, its drop time or its In/Out range), so that the
 * same choice never makes a second sequence of one name. The In/Out is the one set on the
 * sequence `fromSequence`, which its request names.
 */
export function newSequenceChoices(
  drops: readonly DropEntry[],
  inOut: { inSec: number; outSec: number } | null,
  sequences: readonly { label: string; [key: string]: unknown }[],
  fromSequence: string,
): NewSequenceChoice[] {
  const choices: NewSequenceChoice[] = drops
    .filter((d) => !sequences.some((s) => s.label === d.label || sameTime(s.t_drop_sec, d.t)))
    .map((d) => ({ label: d.label, body: { mode: 'drop', label: d.label, t_drop_sec: d.t } }));
  if (inOut) {
    const label = inOutLabel(inOut.inSec, inOut.outSec);
    const made = sequences.some((s) => s.label === label || (sameTime(s.in_sec, inOut.inSec) && sameTime(s.out_sec, inOut.outSec)));
    if (!made) choices.push({ label, body: { mode: 'in_out', label, in_sec: inOut.inSec, out_sec: inOut.outSec, from_sequence: fromSequence } });
  }
  return choices;
}

/** A backend message as a sentence: first letter capitalised, one full stop. */
export function sentence(msg: unknown, fallback: string): string {
  if (typeof msg !== 'string' || !msg.trim()) return fallback;
  const s = msg.trim();
  const cap = s[0].toUpperCase() + s.slice(1);
  return /[.!?]$/.test(cap) ? cap : cap + '.';
}

/** The recording the session waveform comes from: the audio master, else the first audio source (null: none). */
export function referenceDevice(doc: Rec): string | null {
  const master = ((doc.sync_data ?? {}) as Rec).corvane_master;
  const sources = arr(doc.audio_sources).filter((s) => typeof s.device_id === 'string');
  const hit = sources.find((s) => s.device_id === master) ?? sources[0];
  return hit ? (hit.device_id as string) : null;
}

/** The reference's placed files, by start. */
export function referenceClips(device: string | null, clips: readonly PlacedClip[]): { device: string; clip: string; startSec: number; endSec: number }[] {
  if (!device) return [];
  return clips
    .filter((c) => c.device_id === device && c.clip_name && PLACED_STATUSES.has(c.status))
    .sort((a, b) => a.start_sec - b.start_sec)
    .map((c) => ({ device, clip: c.clip_name!, startSec: c.start_sec, endSec: c.end_sec }));
}
