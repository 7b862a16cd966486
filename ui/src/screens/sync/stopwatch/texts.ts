// Texts of the stopwatch strip and the link dialog, and the dialog's choices.
import type { StopwatchCamera, StopwatchCandidate } from './status';
import { cutMiddle } from '../../../kit/textFit';

const s = (n: number, one: string, many: string) => (n === 1 ? one : many);

export type StripRow =
  | { kind: 'ask'; before: string; bold: string; after: string; button: 'Choose recording'; hideable: false }
  | { kind: 'placed' | 'manual'; before: string; bold: string; after: string; button: 'Change'; hideable: true };

export function stripRow(c: StopwatchCamera): StripRow {
  if (c.state === 'ask') {
    return { kind: 'ask', before: 'Stopwatch found on ', bold: `${c.clips_stopwatch ?? 0} clips`, after: ` of ${c.name}. Which recording is it?`, button: 'Choose recording', hideable: false };
  }
  if (c.state === 'placed') {
    const p = c.placed ?? {};
    const n = (p.stopwatch ?? 0) + (p.follows ?? 0) + (p.clock ?? 0);
    const m = c.manual ?? 0;
    const moved = m > 0 ? ` ${m} moved by hand ${s(m, 'stays', 'stay')} where you put ${s(m, 'it', 'them')}.` : '';
    return { kind: 'placed', before: `Stopwatch: ${n} clips of ${c.name} placed with `, bold: c.link?.recording_name ?? '', after: '.' + moved, button: 'Change', hideable: true };
  }
  return { kind: 'manual', before: `Stopwatch: ${c.name} clips are placed by hand.`, bold: '', after: '', button: 'Change', hideable: true };
}

export const hideLabel = (camera: string) => `Hide stopwatch notice for ${camera}`;
export const DIALOG_TITLE = 'Whose stopwatch is this?';
export const helpText = (c: StopwatchCamera) =>
  `Ruxo found a running stopwatch at the start of ${c.clips_stopwatch ?? 0} clips from ${c.name}. Tell him which recording it belongs to and he will place them on the timeline.`;

/** Names over 24 characters: the first 4, "…", the last 10. */
export const shortName = (name: string): string => cutMiddle(name, 24, 4, 10);
export const proofLine = (t: number, clip: string) => `read ${t.toFixed(1)} s into ${shortName(clip)}`;

/** "<m> min" under an hour, else "<h> h <mm> min". */
export function durationText(sec: number): string {
  const m = Math.floor((Number(sec) || 0) / 60);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
}

export function candidateMeta(c: StopwatchCandidate, suggested: boolean): string {
  return (suggested ? 'Recommended · ' : '') + (c.is_session_source ? 'DJ feed' : 'Recording') + ' · ' + durationText(c.duration_sec);
}
export const fitsText = (c: StopwatchCandidate) => `fits ${c.fits} of ${c.total}`;

export const NUDGE_LIMIT = 30;
export const clampNudge = (n: number) => Math.max(-NUDGE_LIMIT, Math.min(NUDGE_LIMIT, Math.round(n)));
export const nudgeText = (n: number) => `${n < 0 ? '−' : n > 0 ? '+' : ''}${Math.abs(n)} ${s(Math.abs(n), 'frame', 'frames')}`;

export const MANUAL = '__manual__';

/** The first selection: reopened-with › none for manual › linked › suggested › none. */
export function firstChoice(c: StopwatchCamera, reopenedWith: string | null): string | null {
  const ids = new Set((c.candidates ?? []).map((x) => x.device_id));
  if (reopenedWith && ids.has(reopenedWith)) return reopenedWith;
  if (c.link?.mode === 'manual') return null;
  if (c.link?.mode === 'recording' && c.link.recording_device_id && ids.has(c.link.recording_device_id)) return c.link.recording_device_id;
  if (c.suggested_device_id && ids.has(c.suggested_device_id)) return c.suggested_device_id;
  return null;
}

/** The primary button's text and whether it is disabled. */
export function primary(c: StopwatchCamera, choice: string | null): { label: string; disabled: boolean } {
  if (choice === MANUAL) return { label: 'Confirm', disabled: false };
  const cand = (c.candidates ?? []).find((x) => x.device_id === choice);
  const disabled = !cand || cand.fits <= 0;
  if (c.link?.mode === 'recording') return { label: 'Apply', disabled };
  if (cand && cand.places > 0) return { label: `Place ${cand.places} clips`, disabled };
  return { label: 'Place clips', disabled };
}

/** The link request's body. */
export function linkBody(c: StopwatchCamera, choice: string, nudge: number): Record<string, unknown> {
  if (choice === MANUAL) return { device_id: c.device_id, mode: 'manual' };
  return { device_id: c.device_id, mode: 'recording', recording_device_id: choice, nudge_frames: c.link?.mode === 'recording' ? clampNudge(nudge) : 0 };
}

export const LINK_409 = 'A sync is running. Try again when it finishes.';
export const LINK_FAILED = "Couldn't link the stopwatch.";
export const PICK_PROMPT = 'Select a folder containing the audio recording';

/** The id of the audio source an add-recording answer (or its 409) names. */
export function addedSourceId(reply: unknown, error?: { detail?: unknown }): string | null {
  const pick = (v: unknown): string | null => {
    const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
    if (!o) return null;
    const kind = o.kind ?? 'audio';
    const id = o.device_id ?? o.id;
    return kind === 'audio' && typeof id === 'string' ? id : null;
  };
  if (reply) return pick((reply as Record<string, unknown>).source);
  const d = error?.detail && typeof error.detail === 'object' ? (error.detail as Record<string, unknown>) : null;
  if (!d) return null;
  const inner = d.detail && typeof d.detail === 'object' ? (d.detail as Record<string, unknown>) : null;
  return pick(inner?.already_linked_source) ?? pick(d.already_linked_source);
}
