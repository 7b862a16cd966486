// Names and words of the Import screen: the label a volume is shown with and the status word of
// an ingest job.
import type { CardSection } from './ImportDialogs';

/** A mounted volume as the backend lists it. */
export interface Volume {
  name: string;
  label: string;
  path: string;
  type: string;
  fingerprint?: string | null;
  used_bytes?: number | null;
  total_bytes?: number | null;
  sony_multi_session?: boolean;
  camera_model?: string | null;
}

/** An ingest job of the project. */
export interface IngestJob {
  id: string;
  source_path?: string;
  source_fingerprint?: string | null;
  device_name?: string;
  status: string;
  percent?: number;
  section_id?: string | null;
  /** why a paused job waits ("photos_missing", "wrong_card", "project_switch", …) */
  pause_reason?: string | null;
}

/** The card types that the card catcher imports. */
export const AUTO_IMPORT_TYPES: readonly string[] = ['sony_card', 'canon_card', 'camera_card', 'bmd_card', 'dji_card', 'audio_recorder'];
/** A card that the backend did not recognise. */
export const UNRECOGNIZED_CARD = 'unknown_camera_candidate';

/** Labels that say nothing about the card (formatted by a camera or a computer). */
export const GENERIC_LABELS: readonly string[] = ['Untitled', 'NO NAME', 'NO_NAME', 'SDHC', 'SDXC', 'USBDRIVE'];

const KIND_NAMES: Record<string, string> = {
  sony_card: 'Sony card',
  canon_card: 'Canon card',
  camera_card: 'Camera card',
  bmd_card: 'Blackmagic card',
  dji_card: 'DJI card',
  audio_recorder: 'Audio recorder',
};

/** The volume's label, or for a generic (or empty) one the card kind, else "Unknown". */
export function volumeLabel(v: Pick<Volume, 'label' | 'name' | 'type'>): string {
  const label = (v.label ?? '').trim();
  if (label !== '' && !GENERIC_LABELS.includes(label)) return label;
  return KIND_NAMES[v.type] ?? 'Unknown';
}

const WORDS: Record<string, string> = {
  queued: 'Queued…',
  scanning: 'Scanning…',
  verifying: 'Verifying…',
  paused: 'Paused',
  copying: 'Importing…',
};

/** The word shown for a job's status; null for a job that has ended. */
export function statusWord(status: string): string | null {
  return WORDS[status] ?? null;
}

const ENDED = new Set(['done', 'cancelled', 'failed']);

/** Whether a job has ended (done, cancelled or failed). */
export const jobEnded = (job: Pick<IngestJob, 'status'>): boolean => ENDED.has(job.status);

/** A paused job that waits for photos it cannot confirm: it may resume without them. */
export const canSkipMissingPhotos = (job: Pick<IngestJob, 'status' | 'pause_reason'>): boolean => job.status === 'paused' && job.pause_reason === 'photos_missing';

/**
 * The sessions of a card's session listing ({sessions: [...]}, or the bare list). A Sony
 * session is known by its `index` (its place in the list when absent), a Zoom session by its
 * `id`; sessions without an identity are left out.
 */
export function cardSessions(reply: unknown, by: 'index' | 'id'): CardSection[] {
  const list = Array.isArray(reply) ? reply : Array.isArray((reply as { sessions?: unknown } | null)?.sessions) ? (reply as { sessions: unknown[] }).sessions : [];
  const out: CardSection[] = [];
  list.forEach((raw, i) => {
    if (!raw || typeof raw !== 'object') return;
    const x = raw as Record<string, unknown>;
    const id = by === 'index' ? String(typeof x.index === 'number' ? x.index : i) : typeof x.id === 'string' && x.id !== '' ? x.id : typeof x.id === 'number' ? String(x.id) : null;
    if (id === null) return;
    out.push({
      id,
      label: typeof x.label === 'string' ? x.label : undefined,
      device_name: typeof x.device_name === 'string' ? x.device_name : undefined,
      clips: typeof x.clips === 'number' ? x.clips : undefined,
      bytes: typeof x.bytes === 'number' ? x.bytes : undefined,
      imported: x.imported === true,
    });
  });
  return out;
}
