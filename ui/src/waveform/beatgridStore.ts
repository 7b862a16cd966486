// The shared beat grid store: grids by project, device and clip; a missing grid is asked again
// after 1, 2, 4, 8, 16, 32 and 32 s, then counts as unavailable. While grids of a project are in
// use its audio warm-up is watched: new done counts re-ask the grids, the end of the warm-up
// clears the project's grids and waveforms.

export const RETRY_DELAYS_MS = [1_000, 2_000, 4_000, 8_000, 16_000, 32_000, 32_000];
export const WATCH_MS = 5_000;
export const SESSION = '__session__';

type Reply = Record<string, any>;

export interface BeatgridApi {
  corvaneBeatgrid(p: string, device: string, clip: string): Promise<Reply | null>;
  getSessionBeatgrid(p: string): Promise<Reply | null>;
  corvaneWarmupStatus(p: string): Promise<Reply>;
}

export interface GridState {
  status: 'loading' | 'ready' | 'unavailable';
  grid: Reply | null;
}

interface Entry {
  project: string;
  device: string;
  clip: string;
  users: number;
  state: GridState;
  misses: number;
  timer: ReturnType<typeof setTimeout> | null;
  asking: boolean;
}

interface Watch {
  timer: ReturnType<typeof setTimeout> | null;
  done: number | null;
  running: boolean;
  zeroReads: number;
  failed: number;
}

const LOADING: GridState = { status: 'loading', grid: null };
export const gridKey = (project: string, device: string, clip: string) => [project, device, clip].join('\0');

export class BeatgridStore {
  private entries = new Map<string, Entry>();
  private listeners = new Map<string, Set<() => void>>();
  private watches = new Map<string, Watch>();

  constructor(
    private api: BeatgridApi,
    /** the end of a warm-up: the project's waveforms are refreshed too */
    private onWarmupEnd: (project: string) => void = () => {},
  ) {}

  take(project: string, device: string, clip: string): () => void {
    const key = gridKey(project, device, clip);
    let e = this.entries.get(key);
    if (!e) {
      e = { project, device, clip, users: 0, state: LOADING, misses: 0, timer: null, asking: false };
      this.entries.set(key, e);
      this.ask(key);
    }
    e.users++;
    this.watch(project);
    return () => {
      e!.users--;
    };
  }

  get(project: string, device: string, clip: string): GridState {
    return this.entries.get(gridKey(project, device, clip))?.state ?? LOADING;
  }

  subscribe(project: string, device: string, clip: string, fn: () => void): () => void {
    const key = gridKey(project, device, clip);
    let set = this.listeners.get(key);
    if (!set) this.listeners.set(key, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  private setState(key: string, e: Entry, state: GridState): void {
    e.state = state;
    for (const fn of this.listeners.get(key) ?? []) fn();
  }

  private ask(key: string): void {
    const e = this.entries.get(key);
    if (!e || e.asking) return;
    if (e.timer) clearTimeout(e.timer);
    e.timer = null;
    e.asking = true;
    const req = e.device === SESSION ? this.api.getSessionBeatgrid(e.project) : this.api.corvaneBeatgrid(e.project, e.device, e.clip);
    req.then(
      (g) => this.answer(key, e, g),
      () => this.answer(key, e, null),
    );
  }

  private answer(key: string, e: Entry, g: Reply | null): void {
    e.asking = false;
    if (this.entries.get(key) !== e) return;
    // a session grid without a drops list is not complete yet
    const complete = g !== null && (e.device !== SESSION || Array.isArray(g.drops));
    if (complete) {
      e.misses = 0;
      this.setState(key, e, { status: 'ready', grid: g });
      return;
    }
    if (e.misses >= RETRY_DELAYS_MS.length) {
      this.setState(key, e, { status: 'unavailable', grid: g });
      return;
    }
    e.timer = setTimeout(() => this.ask(key), RETRY_DELAYS_MS[e.misses++]);
  }

  private inUse(project: string): boolean {
    for (const e of this.entries.values()) if (e.project === project && e.users > 0) return true;
    return false;
  }

  private watch(project: string): void {
    if (this.watches.has(project)) return;
    const w: Watch = { timer: null, done: null, running: false, zeroReads: 0, failed: 0 };
    this.watches.set(project, w);
    const stop = () => {
      if (w.timer) clearTimeout(w.timer);
      this.watches.delete(project);
    };
    const read = () => {
      w.timer = null;
      if (!this.inUse(project)) return stop();
      this.api.corvaneWarmupStatus(project).then(
        (r) => {
          const running = r?.running === true;
          const done = Number(r?.done) || 0;
          const total = Number(r?.total) || 0;
          if (w.done !== null && done !== w.done) this.reask(project);
          if (w.running && !running) this.clear(project);
          w.done = done;
          w.running = running;
          w.zeroReads = total === 0 ? w.zeroReads + 1 : 0;
          if (w.zeroReads >= 2) return stop();
          w.timer = setTimeout(read, WATCH_MS);
        },
        () => {
          if (++w.failed >= 6) return stop();
          w.timer = setTimeout(read, WATCH_MS);
        },
      );
    };
    w.timer = setTimeout(read, 0);
  }

  /** Asks every grid of the project again, with a fresh count of retries. */
  private reask(project: string): void {
    for (const [key, e] of this.entries) {
      if (e.project !== project) continue;
      e.misses = 0;
      this.ask(key);
    }
  }

  /** The warm-up ended: the project's grids are asked anew and its waveforms refreshed. */
  clear(project: string): void {
    for (const [key, e] of [...this.entries]) {
      if (e.project !== project) continue;
      if (e.timer) clearTimeout(e.timer);
      this.entries.delete(key);
      if (e.users > 0) {
        const fresh: Entry = { ...e, state: LOADING, misses: 0, timer: null, asking: false };
        this.entries.set(key, fresh);
        this.setState(key, fresh, LOADING);
        this.ask(key);
      }
    }
    this.onWarmupEnd(project);
  }
}
