// One player at a time: engine borrowing, the loaded-timeline record, playback claims and the
// playback signal that tells the backend what plays.
import { engineSetPlayback } from '../api/client';

type Listener = () => void;

/** Which project's timeline the engine holds, and who borrowed the engine. */
export class EngineOwnership {
  holder: string | null = null;
  loaded: { project: string; key: string } | null = null;
  private listeners = new Set<Listener>();

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }

  /** Borrows the engine exclusively (a review, an audition). */
  borrow(holder: string): void {
    if (this.holder !== null) throw new Error(`engine already borrowed by ${this.holder}`);
    this.holder = holder;
    this.tell();
  }

  /** Gives the engine back: the project's player reloads its timeline before playing. */
  release(holder?: string): void {
    if (this.holder === null || (holder !== undefined && holder !== this.holder)) return;
    this.holder = null;
    this.loaded = null;
    this.tell();
  }

  setLoaded(project: string | null, key = ''): void {
    this.loaded = project === null ? null : { project, key };
    this.tell();
  }
}

export const CLAIM_EVENT = 'quarn:claim-playback';

/** The current playback owner ("mini-player", "cuts", …); every other player pauses. */
export class PlaybackClaims {
  owner: string | null = null;
  private listeners = new Set<(owner: string) => void>();

  subscribe(l: (owner: string) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  claim(owner: string): void {
    this.owner = owner;
    for (const l of [...this.listeners]) l(owner);
    if (typeof window !== 'undefined' && typeof window.dispatchEvent === 'function') {
      window.dispatchEvent(new CustomEvent(CLAIM_EVENT, { detail: { owner } }));
    }
  }
}

export const FIRST_HEARTBEAT_MS = 20_000;
export const MIN_HEARTBEAT_MS = 5_000;
export const SIGNAL_FAILED = 'usePlaybackSignal: segnale di playback non consegnato';

/** The heartbeat period a reply asks for: a third of its renewal window, at least 5 s. */
export function heartbeatMs(renewWithinS: unknown, current: number): number {
  if (typeof renewWithinS !== 'number' || !(renewWithinS > 0)) return current;
  return Math.max(MIN_HEARTBEAT_MS, Math.round((renewWithinS * 1000) / 3));
}

export interface OwnerReport {
  playing: boolean;
  preparing: boolean;
  reader?: string;
}

export interface SignalDeps {
  send: typeof engineSetPlayback;
  /** wall clock ms (Date.now), so the sequence keeps rising across reloads */
  wallMs(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  debug(msg: string, e: unknown): void;
}

const pageSignalDeps = (): SignalDeps => ({
  send: engineSetPlayback,
  wallMs: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  debug: (msg, e) => console.debug(msg, e),
});

interface Combined {
  playing: boolean;
  preparing: boolean;
  reader?: string;
}

/** The combined value of every owner of one record. */
export function combine(reports: Iterable<OwnerReport>): Combined {
  let all = [...reports];
  const browser = all.filter((r) => r.reader === 'browser' && (r.playing || r.preparing));
  if (browser.length) all = browser;
  const playing = all.some((r) => r.playing);
  const preparing = !playing && all.some((r) => r.preparing);
  return browser.length ? { playing, preparing, reader: 'browser' } : { playing, preparing };
}

class SignalRecord {
  owners = new Map<string, OwnerReport>();
  last: Combined | null = null;
  period = FIRST_HEARTBEAT_MS;
  timer: unknown = null;
  closed = false;
  constructor(
    readonly project: string,
    readonly source: string,
    readonly contextId: string | null,
  ) {}
}

/** The page's playback signal: one record per (project, source, context id). */
export class PlaybackSignal {
  private records = new Map<string, SignalRecord>();
  private seq = 0;

  constructor(private deps: SignalDeps = pageSignalDeps()) {}

  private nextSequence(): number {
    this.seq = Math.max(this.seq + 1, this.deps.wallMs() * 1000);
    return this.seq;
  }

  /** An owner's report; returns the function that removes the owner. */
  report(project: string, source: string, contextId: string | null, owner: string, r: OwnerReport): () => void {
    const key = JSON.stringify([project, source, contextId]);
    let rec = this.records.get(key);
    if (!rec || rec.closed) {
      rec = new SignalRecord(project, source, contextId);
      this.records.set(key, rec);
    }
    rec.owners.set(owner, r);
    this.update(rec);
    const mine = rec;
    return () => this.leave(key, mine, owner);
  }

  private leave(key: string, rec: SignalRecord, owner: string): void {
    if (!rec.owners.delete(owner) || rec.owners.size > 0) {
      if (!rec.closed && rec.owners.size > 0) this.update(rec);
      return;
    }
    // the last owner closes the record and says nothing plays
    rec.closed = true;
    if (rec.timer !== null) this.deps.clearTimeout(rec.timer);
    rec.timer = null;
    if (this.records.get(key) === rec) this.records.delete(key);
    this.send(rec, { playing: false, preparing: false });
  }

  private update(rec: SignalRecord): void {
    const c = combine(rec.owners.values());
    const l = rec.last;
    if (l && l.playing === c.playing && l.preparing === c.preparing && l.reader === c.reader) return;
    rec.last = c;
    this.send(rec, c);
    this.arm(rec);
  }

  private arm(rec: SignalRecord): void {
    if (rec.timer !== null) this.deps.clearTimeout(rec.timer);
    rec.timer = this.deps.setTimeout(() => {
      rec.timer = null;
      if (rec.closed || !rec.last) return;
      this.send(rec, rec.last);
      this.arm(rec);
    }, rec.period);
  }

  private send(rec: SignalRecord, c: Combined): void {
    const live = c.playing || c.preparing;
    // a playing or preparing send of a closed or replaced record is skipped
    if (live && (rec.closed || [...this.records.values()].indexOf(rec) < 0)) return;
    this.deps
      .send(rec.project, {
        playing: c.playing,
        source: rec.source,
        context_id: rec.contextId,
        sequence: this.nextSequence(),
        preparing: c.preparing,
        ...(c.reader ? { reader: c.reader } : {}),
      })
      .then(
        (reply) => {
          if (!live) return;
          const period = heartbeatMs(reply?.renew_within_s, rec.period);
          if (period === rec.period) return;
          rec.period = period;
          if (rec.timer !== null && !rec.closed) this.arm(rec);
        },
        (e) => this.deps.debug(SIGNAL_FAILED, e),
      );
  }
}
