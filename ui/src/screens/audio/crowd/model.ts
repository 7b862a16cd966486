// The crowd section's page state, shared by the section and its layers on the sticky strip:
// the library, the last scan's windows, the deal's attempt, the open boost editor and the one
// audition slot. Also the crowd part's reading and writing: a part this build cannot read is
// never written.
import { readCrowd } from '../../../mixdoc/crowdpart';
import type { MixDocument } from '../../../mixplay/controller';
import { ATTEMPT_RANGE, type Intensity } from './autoboost';
import { AuditionSlot, type AudioLike } from './audition';
import { boostOf, type Boost, type HarvestDiagnostics, type HarvestWindow, type LibrarySample } from './types';

export interface CrowdPart {
  source_device: string | null;
  intensity: Intensity;
  swells: { enabled: boolean };
  beds: Boost[];
  bus_gain_db: number;
  bus_solo: boolean;
  [k: string]: unknown;
}

const INTENSITIES = new Set(['subtle', 'normal', 'hype']);

/** A stored boost with the defaults of the fields it lacks (times and gain 0 when unreadable); unknown keys ride along. */
export function normBoost(b: Record<string, unknown>): Boost {
  const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  return boostOf({
    ...b,
    sample_id: String(b.sample_id ?? ''),
    t_drop_sec: num(b.t_drop_sec, 0),
    pre_sec: num(b.pre_sec, 12),
    post_sec: num(b.post_sec, 10),
    peak_gain_db: num(b.peak_gain_db, 0),
  });
}

/** The document's crowd part as this build edits it; null when it stays opaque. */
export function crowdOf(mix: MixDocument | null | undefined): CrowdPart | null {
  if (!mix) return null;
  const read = readCrowd(mix.crowd ?? { source_device: null, intensity: 'normal', swells: { enabled: false }, beds: [], bus_gain_db: 0, bus_solo: false });
  if (!read.typed) return null;
  const c = read.crowd;
  return {
    ...c,
    source_device: typeof c.source_device === 'string' ? c.source_device : null,
    intensity: INTENSITIES.has(c.intensity) ? c.intensity : 'normal',
    swells: { ...(c.swells ?? {}), enabled: c.swells?.enabled === true },
    beds: (Array.isArray(c.beds) ? c.beds : []).map(normBoost),
    bus_gain_db: Number(c.bus_gain_db ?? 0),
    bus_solo: c.bus_solo === true,
  };
}

/**
 * The document with its crowd part changed. Null when the stored part is opaque: it is kept
 * as it is and never written. A version-1 part (events) is written as version 2 with beds.
 */
export function withCrowd(mix: MixDocument, patch: Partial<CrowdPart>): MixDocument | null {
  const c = crowdOf(mix);
  if (!c) return null;
  const next: Record<string, unknown> = { ...c, ...patch };
  if (next.crowd_version === 1) next.crowd_version = 2;
  return { ...mix, crowd: next };
}

export interface CrowdState {
  library: LibrarySample[];
  libraryLoaded: boolean;
  windows: HarvestWindow[];
  diagnostics: HarvestDiagnostics | null;
  renderedStems: boolean;
  scanned: boolean;
  /** the open boost editor: the boost's drop time when it opened, kept current while it moves */
  editing: number | null;
  /** the last Auto boost / Shuffle line */
  summary: string | null;
}

/** One project's crowd page state. */
export class CrowdModel {
  private state: CrowdState = { library: [], libraryLoaded: false, windows: [], diagnostics: null, renderedStems: false, scanned: false, editing: null, summary: null };
  private listeners = new Set<() => void>();
  /** the deal's attempt: a random start for the page's life, one more with every Shuffle all */
  attempt = Math.floor(Math.random() * ATTEMPT_RANGE);
  /** the next crowd clip generation's attempt */
  generateAttempt = 0;
  readonly slot = new AuditionSlot();
  private audio: HTMLAudioElement | null = null;
  private libraryRead = 0;

  constructor(
    readonly project: string,
    private list: () => Promise<{ samples?: unknown }>,
  ) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  get = () => this.state;

  /** Keeps the attempt a Shuffle all dealt with. */
  dealt(attempt: number): void {
    this.attempt = attempt;
  }

  /** The attempt for the next crowd clip generation; each call counts one more. */
  nextGenerateAttempt(): number {
    return this.generateAttempt++;
  }

  set(patch: Partial<CrowdState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** Reads the library; an older read answering late is dropped. */
  async loadLibrary(): Promise<void> {
    const n = ++this.libraryRead;
    try {
      const r = await this.list();
      if (n !== this.libraryRead) return;
      this.set({ library: Array.isArray(r?.samples) ? (r.samples as LibrarySample[]) : [], libraryLoaded: true });
    } catch {
      if (n === this.libraryRead) this.set({ libraryLoaded: true });
    }
  }

  /** One sample changed in place (a kind, an amount, a reclean's answer). */
  updateSample(id: string, patch: Partial<LibrarySample>): void {
    this.set({ library: this.state.library.map((s) => (s.id === id ? { ...s, ...patch } : s)) });
  }

  /** The one audio element of file auditions. */
  audioElement(): AudioLike {
    this.audio ??= new Audio();
    return this.audio as unknown as AudioLike;
  }

  dispose(): void {
    this.slot.stop();
    this.audio?.removeAttribute('src');
    this.listeners.clear();
  }
}

let current: CrowdModel | null = null;

/** The open project's crowd state; another project's is dropped first. */
export function crowdModelFor(project: string, list: () => Promise<{ samples?: unknown }>): CrowdModel {
  if (current && current.project !== project) {
    current.dispose();
    current = null;
  }
  current ??= new CrowdModel(project, list);
  return current;
}
