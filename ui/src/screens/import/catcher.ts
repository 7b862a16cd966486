// The card catcher: on every volume poll, decides per mounted volume whether to start an
// import, to warn once, or to leave it alone. Pure: the poll's facts and the catcher's memory
// in, the actions out; the memory is changed in place (a start marks its key before the
// request is sent, so a slow start cannot race the next poll).
import { formatBytes } from '../../lib/format';
import { AUTO_IMPORT_TYPES, UNRECOGNIZED_CARD, jobEnded, volumeLabel, type IngestJob, type Volume } from './labels';

/** Volumes above this size are drives, never caught as cards. */
export const MAX_CARD_BYTES = 500 * 1000 ** 3;
/** Room kept free on the project disk. */
export const DISK_MARGIN_BYTES = 1024 ** 3;
/** The section picker opens again for the same card only after this long. */
export const SECTION_PICKER_QUIET_MS = 15_000;
/** The 409 code of a card whose sections must be chosen. */
export const MULTIPLE_SECTIONS = 'multiple_sections';

/** A project source as the project document lists it. */
export interface ProjectSource {
  device_id?: string;
  source_fingerprint?: string | null;
  source_path?: string | null;
}

export interface CatcherFacts {
  volumes: Volume[];
  /** cameras, audio sources and stills sources of the project */
  sources: ProjectSource[];
  jobs: IngestJob[];
  /** free bytes on the project's disk; unknown skips the space check */
  freeBytes: number | null | undefined;
}

export interface CatcherMemory {
  /** keys of imports started (or refused with a 409) */
  started: Set<string>;
  /** warnings already shown */
  warned: Set<string>;
  /** card key -> when its section picker last opened */
  pickerAt: Map<string, number>;
}

export const newCatcherMemory = (): CatcherMemory => ({ started: new Set(), warned: new Set(), pickerAt: new Map() });

/** A warning toast of the catcher. */
export interface CatcherWarning {
  eyebrow: string;
  title: string;
  text: string;
  figures?: [string, string][];
  hint?: string;
}

export type CatcherAction =
  | { type: 'warn'; key: string; warning: CatcherWarning }
  | { type: 'start'; key: string; volume: Volume; body: Record<string, unknown> };

/** The card's identity: its fingerprint, else its path. */
export const cardKey = (v: Pick<Volume, 'fingerprint' | 'path'>): string => (v.fingerprint ? v.fingerprint : v.path);

/** A source imported from this volume: same fingerprint or one of its "<fp>::…" parts; without fingerprints the same path. */
export function alreadyImported(v: Pick<Volume, 'fingerprint' | 'path'>, sources: ProjectSource[]): boolean {
  const fp = v.fingerprint;
  return sources.some((s) => {
    const sfp = s.source_fingerprint;
    if (fp && sfp) return sfp === fp || sfp.startsWith(fp + '::');
    return !!s.source_path && s.source_path === v.path;
  });
}

function jobHasVolume(v: Volume, jobs: IngestJob[]): boolean {
  return jobs.some(
    (j) => !jobEnded(j) && ((!!v.fingerprint && !!j.source_fingerprint && (j.source_fingerprint === v.fingerprint || j.source_fingerprint.startsWith(v.fingerprint + '::'))) || j.source_path === v.path),
  );
}

const AUTO = 'Auto-import';

/** One poll: the actions for every volume, in the volumes' order. */
export function catcherPoll(facts: CatcherFacts, memory: CatcherMemory): CatcherAction[] {
  const out: CatcherAction[] = [];
  for (const v of facts.volumes) {
    const label = volumeLabel(v);
    const key = cardKey(v);
    if (v.type === UNRECOGNIZED_CARD) {
      const wkey = `unknown:${key}`;
      if (!memory.warned.has(wkey)) {
        memory.warned.add(wkey);
        out.push({ type: 'warn', key: wkey, warning: { eyebrow: AUTO, title: `${label} skipped`, text: 'Unrecognized card. Import it manually from the drop zone.' } });
      }
      continue;
    }
    if (!AUTO_IMPORT_TYPES.includes(v.type)) continue;
    if (alreadyImported(v, facts.sources)) continue;
    if ((v.total_bytes ?? 0) > MAX_CARD_BYTES) continue;
    if (jobHasVolume(v, facts.jobs)) continue;
    const card = v.used_bytes ?? 0;
    const free = facts.freeBytes;
    if (typeof free === 'number' && Number.isFinite(free) && card > free - DISK_MARGIN_BYTES) {
      const wkey = `disk:${key}`;
      if (!memory.warned.has(wkey)) {
        memory.warned.add(wkey);
        out.push({
          type: 'warn',
          key: wkey,
          warning: {
            eyebrow: AUTO,
            title: `${label} skipped`,
            text: "The card doesn't fit on the project disk, so auto-import didn't start.",
            figures: [
              ['Card', formatBytes(card)],
              ['Free', formatBytes(free)],
              ['Missing', formatBytes(card - (free - DISK_MARGIN_BYTES))],
            ],
            hint: 'Free up space on the project, or use manual Import to choose mode=link.',
          },
        });
      }
      continue;
    }
    const body: Record<string, unknown> = { source_path: v.path, verify: true, manual: false, resume_if_paused: true };
    let startKey = key;
    if (v.type === 'sony_card' && v.sony_multi_session) {
      startKey = `${key}::session::0`;
      body.sony_session_indices = [0];
    }
    if (memory.started.has(startKey)) continue;
    memory.started.add(startKey);
    out.push({ type: 'start', key: startKey, volume: v, body });
  }
  return out;
}

/** What the screen does after a catcher start failed. */
export type CatcherAfter = 'retry-next-poll' | 'kept' | 'open-section-picker';

/**
 * Books a start's refusal: a 409 keeps the key marked (and a card with several sections opens
 * its picker, not again within 15 s); any other failure clears the key so the next poll retries.
 */
export function catcherFailed(memory: CatcherMemory, key: string, volume: Volume, status: number, code: string | undefined, now: number): CatcherAfter {
  if (status !== 409) {
    memory.started.delete(key);
    return 'retry-next-poll';
  }
  if (code !== MULTIPLE_SECTIONS) return 'kept';
  const card = cardKey(volume);
  const last = memory.pickerAt.get(card);
  if (last !== undefined && now - last < SECTION_PICKER_QUIET_MS) return 'kept';
  memory.pickerAt.set(card, now);
  return 'open-section-picker';
}

/** Switching the catcher off forgets the warnings, so they show again when it is back on. */
export function catcherOff(memory: CatcherMemory): void {
  memory.warned.clear();
}
