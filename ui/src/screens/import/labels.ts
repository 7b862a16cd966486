// Names and words of the Import screen: the label a volume is shown with and the status word of
// an ingest job.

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
