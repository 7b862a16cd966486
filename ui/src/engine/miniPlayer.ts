// The mini player: the top bar's pill that keeps native playback of the Audio screen in reach
// on the other tabs of the same project.
import type { TransportClock } from './clock';
import type { EngineOwnership, PlaybackClaims } from './playback';
import { SAMPLE_RATE, type EngineBridge, type EngineMessage } from './types';

export const PENDING_EXPIRY_MS = 1_000;
export const ANCHOR_WATCH_MS = 1_050;
export const MINI_OWNER = 'mini-player';

type Doc = Record<string, any>;

export interface MiniDeps {
  clock: TransportClock;
  bridge: EngineBridge;
  ownership: EngineOwnership;
  claims: PlaybackClaims;
  setTimeout?(fn: () => void, ms: number): unknown;
  clearTimeout?(t: unknown): void;
}

export interface MiniSnapshot {
  playing: boolean;
  /** whole seconds */
  position: number;
  progress: number;
  pausedByPill: boolean;
  /** a play asked by the pill and not yet confirmed by the engine */
  preparing: boolean;
}

export class MiniPlayer {
  private project: string | null = null;
  private lengthSamples = 0;
  private faulted = false;
  private refused = false;
  private pausedFor: string | null = null;
  private pending: { kind: 'pause' | 'play'; timer: unknown } | null = null;
  private watch: unknown = null;
  /** set on a project change until that project's timeline is loaded */
  private switching = false;
  private listeners = new Set<() => void>();
  private snap: MiniSnapshot = { playing: false, position: 0, progress: 0, pausedByPill: false, preparing: false };
  private unsubs: (() => void)[] = [];

  constructor(private deps: MiniDeps) {}

  /** Follows borrowing and claims; the returned function detaches (pausing a playing engine). */
  attach(): () => void {
    const deps = this.deps;
    this.unsubs.push(
      deps.ownership.subscribe(() => {
        // a borrower takes the engine: the pill's pause no longer holds
        if (deps.ownership.holder !== null) this.pausedFor = null;
        if (deps.ownership.loaded?.project === this.project) this.switching = false;
        this.refresh();
      }),
      deps.claims.subscribe((owner) => {
        if (owner === 'cuts') this.pausedFor = null;
        this.refresh();
      }),
    );
    return () => this.detach();
  }

  private set(fn: () => void, ms: number): unknown {
    return (this.deps.setTimeout ?? setTimeout)(fn, ms);
  }
  private clear(t: unknown): void {
    if (t !== null) (this.deps.clearTimeout ?? ((x) => clearTimeout(x as ReturnType<typeof setTimeout>)))(t);
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  get = (): MiniSnapshot => this.snap;

  setProject(project: string | null, lengthSamples: number): void {
    if (project !== this.project) this.switching = true;
    this.project = project;
    this.lengthSamples = lengthSamples;
    this.refresh();
  }

  isPlaying(): boolean {
    const { clock, bridge, ownership } = this.deps;
    return (
      this.project !== null &&
      !this.faulted &&
      !this.refused &&
      bridge.available &&
      ownership.holder === null &&
      ownership.loaded?.project === this.project &&
      clock.owner === this.project &&
      clock.rate() !== 0 &&
      clock.state() !== 'stale'
    );
  }

  /** Recomputes the snapshot; listeners hear only when it changed (whole seconds). */
  refresh(): void {
    const { clock } = this.deps;
    const position = this.project !== null && clock.owner === this.project ? Math.max(0, Math.floor(clock.now())) : 0;
    const length = this.lengthSamples / SAMPLE_RATE;
    const next: MiniSnapshot = {
      playing: this.isPlaying(),
      position,
      progress: length > 0 ? Math.min(1, position / length) : 0,
      pausedByPill: this.pausedFor !== null && this.pausedFor === this.project,
      preparing: this.pending?.kind === 'play',
    };
    const s = this.snap;
    if (
      s.playing === next.playing &&
      s.position === next.position &&
      s.progress === next.progress &&
      s.pausedByPill === next.pausedByPill &&
      s.preparing === next.preparing
    ) {
      return;
    }
    this.snap = next;
    for (const l of [...this.listeners]) l();
  }

  private startPending(kind: 'pause' | 'play'): void {
    if (this.pending) this.clear(this.pending.timer);
    const p = {
      kind,
      timer: this.set(() => {
        if (this.pending !== p) return;
        this.pending = null;
        // the engine never confirmed: the pill forgets it paused
        this.pausedFor = null;
        this.refresh();
      }, PENDING_EXPIRY_MS),
    };
    this.pending = p;
    this.refresh();
  }

  private complete(kind: 'pause' | 'play'): void {
    if (this.pending?.kind !== kind) return;
    this.clear(this.pending.timer);
    this.pending = null;
    this.refresh();
  }

  async pause(): Promise<void> {
    if (!this.isPlaying() || this.project === null) return;
    this.deps.claims.claim(MINI_OWNER);
    this.pausedFor = this.project;
    this.startPending('pause');
    this.refresh();
    try {
      await this.deps.bridge.pause();
    } catch {
      this.refused = true;
      this.refresh();
    }
  }

  async play(): Promise<void> {
    const project = this.project;
    if (project === null || this.pausedFor !== project) return;
    const { ownership } = this.deps;
    if (ownership.holder !== null || ownership.loaded?.project !== project) {
      this.pausedFor = null;
      this.refresh();
      return;
    }
    this.deps.claims.claim(MINI_OWNER);
    // the pending play shows as preparing in the playback signal
    this.startPending('play');
    try {
      await this.deps.bridge.play();
    } catch {
      this.refused = true;
      this.refresh();
    }
  }

  /** An engine channel message. */
  message(m: EngineMessage): void {
    const { clock, ownership } = this.deps;
    if (m.type === 'engine.anchor') {
      // right after a project change the previous project's anchors stay off the clock
      const hold = this.switching && this.project !== null && clock.owner === this.project && ownership.loaded?.project !== this.project;
      if (!hold) clock.applyAnchor(m);
      if (m.rate > 0) {
        this.refused = false;
        this.complete('play');
        this.clear(this.watch);
        // without a next anchor the pill shows as stopped
        this.watch = this.set(() => {
          this.watch = null;
          this.refresh();
        }, ANCHOR_WATCH_MS);
      } else {
        this.complete('pause');
      }
    } else if ((m.type === 'engine.error' && (m as { fatal?: boolean }).fatal === true) || (m.type === 'engine.health' && (m as { health?: string }).health === 'faulted')) {
      this.faulted = true;
      ownership.loaded = null;
    }
    this.refresh();
  }

  /** The frame unmounts: playback does not go on unseen. */
  private detach(): void {
    if (this.isPlaying()) void this.deps.bridge.pause().catch(() => {});
    for (const u of this.unsubs.splice(0)) u();
    this.clear(this.watch);
    if (this.pending) this.clear(this.pending.timer);
  }
}

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const model = (d: Doc): string | null => {
  const m = text(d.model ?? d.recorder_model ?? d.camera_model);
  return m && m.toLowerCase() !== 'unknown' ? m : null;
};
const nameOf = (d: Doc): string => text(d.name) ?? text(d.device_name) ?? String(d.device_id ?? '');

/** The pill's title: the catalog track under the position, else the session source. */
export function miniTitle(doc: Doc | null | undefined, positionS: number): { title: string; artist: string | null } | null {
  if (!doc) return null;
  const tracks = (Array.isArray(doc.tracks) ? doc.tracks : []).filter(
    (t: Doc) => t?.source === 'catalog' && t.start_time <= positionS && positionS < t.end_time,
  );
  if (tracks.length) {
    const mid = (t: Doc) => Math.abs((t.start_time + t.end_time) / 2 - positionS);
    const t = tracks.reduce((a: Doc, b: Doc) => (mid(b) < mid(a) ? b : a));
    return { title: String(t.title ?? ''), artist: text(t.artist) };
  }
  const audio: Doc[] = Array.isArray(doc.audio_sources) ? doc.audio_sources : [];
  const cams: Doc[] = Array.isArray(doc.cameras) ? doc.cameras : [];
  const find = (list: Doc[], id: unknown) => (id == null ? undefined : list.find((d) => d.device_id === id));
  const master = doc.sync_data?.corvane_master;
  const a = find(audio, doc.session_source_device) ?? find(audio, master);
  if (a) return { title: `DJ feed · ${nameOf(a)}`, artist: model(a) };
  const c = find(cams, master);
  if (c) return { title: `Camera · ${nameOf(c)}`, artist: model(c) };
  if (audio[0]) return { title: `DJ feed · ${nameOf(audio[0])}`, artist: model(audio[0]) };
  return null;
}

/** The pill shows on Import, Sync and Export while it plays and Cuts does not own playback, or while it paused. */
export function pillVisible(tab: string, snap: MiniSnapshot, owner: string | null): boolean {
  if (!['Import', 'Sync', 'Export'].includes(tab)) return false;
  return (snap.playing && owner !== 'cuts') || snap.pausedByPill;
}
