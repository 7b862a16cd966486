// The shared waveform peaks store: one entry per clip, requests scheduled by priority (at most
// two at once), previews and provisional peaks revalidated, a memory budget over unused entries.
import { backendFetch } from '../api/backend';
import { apiPath } from '../api/http';
import { CHUNK, fillColumns, levelsBytes, type ColumnFill, type Levels } from './columns';
import { decodeFine, decodeOverview, decodeProbe, FINE_RATE, PeaksFormatError } from './qnpk';

export type PeaksStatus = 'idle' | 'loading' | 'pending' | 'ready' | 'error' | 'no-audio';

export interface PeaksSnapshot {
  status: PeaksStatus;
  hasLevels: boolean;
  provisional: boolean;
  durationSec: number | null;
  error: string | null;
}

export interface ClipSpec {
  project: string;
  device: string;
  clip: string;
}

export interface Focus {
  visible: boolean;
  /** visible time spans of the clip, seconds from its start */
  spans: [number, number][];
  centre: number;
  /** chunks a drawn view had to substitute */
  urgent: number[];
}

export const MAX_IN_FLIGHT = 2;
export const REQUEST_TIMEOUT_MS = 60_000;
export const PENDING_WAIT_MS = 1_500;
export const TIMEOUT_WAIT_MAX_MS = 60_000;
export const PROVISIONAL_FIRST_MS = 3_000;
export const PROVISIONAL_EVERY_MS = 5_000;
export const BUDGET_BYTES = 268_435_456;
const NEAR_CENTRE_S = 30;

export const peaksKey = (s: ClipSpec) => `${s.project}::${s.device}::${s.clip}`;

interface User {
  id: number;
  preview: boolean;
  focus: Focus | null;
}

export interface Entry {
  key: string;
  spec: ClipSpec;
  users: Map<number, User>;
  firstTaken: number;
  lastUse: number;
  snap: PeaksSnapshot;
  levels: Levels | null;
  preview: Levels | null;
  fingerprint: number | null;
  provisional: boolean;
  reload: boolean;
  halted: boolean;
  retryNext: boolean;
  overviewAt: number;
  overviewWait: number;
  probeAt: number | null;
  fineAt: Map<number, number>;
  inFlight: Set<string>;
  version: number;
}

export type Pick = { entry: Entry; kind: 'overview' } | { entry: Entry; kind: 'probe' } | { entry: Entry; kind: 'fine'; chunk: number };

const inUse = (e: Entry) => e.users.size > 0;
const seen = (e: Entry) => [...e.users.values()].some((u) => u.focus?.visible);
const chunkCount = (L: Levels) => Math.ceil(L.fineCount / CHUNK);

/** The priority a user gives a chunk (0 needed, 1 near, 2 other) and its distance to the centre. */
function chunkRank(u: User, k: number): [number, number] {
  const f = u.focus!;
  const a = (k * CHUNK) / FINE_RATE;
  const b = ((k + 1) * CHUNK) / FINE_RATE;
  const mid = (a + b) / 2;
  const dist = Math.abs(mid - f.centre);
  if (f.urgent.includes(k)) return [0, dist];
  const near = Math.max(0, a - f.centre, f.centre - b) <= NEAR_CENTRE_S;
  if (near || f.spans.some(([s, e]) => a < e + (e - s) && b > s - (e - s))) return [1, dist];
  return [2, dist];
}

/** The next request: overviews (first-taken order), probes, then fine chunks by priority. */
export function pickNext(entries: readonly Entry[], inFlight: number, now: number): Pick | null {
  if (inFlight >= MAX_IN_FLIGHT) return null;
  const live = entries.filter((e) => inUse(e) && !e.halted);
  const overview = live
    .filter((e) => (!e.levels || e.reload) && e.overviewAt <= now && !e.inFlight.has('overview') && e.snap.status !== 'no-audio')
    .sort((a, b) => a.firstTaken - b.firstTaken)[0];
  if (overview) return { entry: overview, kind: 'overview' };
  const probe = live
    .filter((e) => e.probeAt !== null && e.probeAt <= now && !e.inFlight.has('probe') && !e.inFlight.has('overview') && (e.preview !== null || seen(e)))
    .sort((a, b) => a.firstTaken - b.firstTaken)[0];
  if (probe) return { entry: probe, kind: 'probe' };
  let best: { e: Entry; k: number; p: number; d: number; u: number } | null = null;
  for (const e of live) {
    if (!e.levels || e.reload) continue;
    for (let k = 0; k < chunkCount(e.levels); k++) {
      if (e.levels.fine.has(k) || e.inFlight.has(`fine:${k}`) || (e.fineAt.get(k) ?? 0) > now) continue;
      for (const u of e.users.values()) {
        if (!u.focus?.visible) continue;
        const [p, d] = chunkRank(u, k);
        const better =
          !best ||
          p < best.p ||
          (p === best.p && (d < best.d || (d === best.d && (u.id > best.u || (u.id === best.u && (k < best.k || (k === best.k && e.key < best.e.key)))))));
        if (better) best = { e, k, p, d, u: u.id };
      }
    }
  }
  return best ? { entry: best.e, kind: 'fine', chunk: best.k } : null;
}

function setSnap(e: Entry, patch: Partial<PeaksSnapshot>): boolean {
  const next = { ...e.snap, ...patch };
  if ((Object.keys(next) as (keyof PeaksSnapshot)[]).every((k) => next[k] === e.snap[k])) return false;
  e.snap = next;
  return true;
}

export interface StoreOptions {
  /** fetches a backend path (tests give their own) */
  fetch?: (path: string, init?: RequestInit) => Promise<Response>;
  now?: () => number;
  budget?: number;
}

export class PeaksStore {
  private entries = new Map<string, Entry>();
  private listeners = new Map<string, Set<() => void>>();
  private flying = 0;
  private nextUser = 1;
  private taken = 0;
  private useClock = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private timerAt = Infinity;
  private cachedOnly = false;
  private fetchFn: (path: string, init?: RequestInit) => Promise<Response>;
  private now: () => number;
  private budget: number;

  constructor(opts: StoreOptions = {}) {
    this.fetchFn = opts.fetch ?? backendFetch;
    this.now = opts.now ?? (() => Date.now());
    this.budget = opts.budget ?? BUDGET_BYTES;
  }

  private entry(spec: ClipSpec): Entry {
    const key = peaksKey(spec);
    let e = this.entries.get(key);
    if (!e) {
      e = {
        key,
        spec,
        users: new Map(),
        firstTaken: ++this.taken,
        lastUse: 0,
        snap: { status: 'idle', hasLevels: false, provisional: false, durationSec: null, error: null },
        levels: null,
        preview: null,
        fingerprint: null,
        provisional: false,
        reload: false,
        halted: false,
        retryNext: false,
        overviewAt: 0,
        overviewWait: PENDING_WAIT_MS,
        probeAt: null,
        fineAt: new Map(),
        inFlight: new Set(),
        version: 0,
      };
      this.entries.set(key, e);
    }
    return e;
  }

  /** Takes a clip for a view; `preview` when a partial preview may be drawn. Returns the release. */
  take(spec: ClipSpec, preview = true): { key: string; user: number; release: () => void } {
    const e = this.entry(spec);
    const id = this.nextUser++;
    e.users.set(id, { id, preview, focus: null });
    e.lastUse = ++this.useClock;
    if (e.snap.status === 'idle' && setSnap(e, { status: 'loading' })) this.emit(e);
    this.pump();
    return {
      key: e.key,
      user: id,
      release: () => {
        e.users.delete(id);
        e.lastUse = ++this.useClock;
        this.trim();
      },
    };
  }

  setFocus(key: string, user: number, focus: Focus): void {
    const u = this.entries.get(key)?.users.get(user);
    if (!u) return;
    u.focus = focus;
    this.pump();
  }

  subscribe(key: string, fn: () => void): () => void {
    let set = this.listeners.get(key);
    if (!set) this.listeners.set(key, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  private static IDLE: PeaksSnapshot = { status: 'idle', hasLevels: false, provisional: false, durationSec: null, error: null };
  snapshot(key: string): PeaksSnapshot {
    return this.entries.get(key)?.snap ?? PeaksStore.IDLE;
  }
  /** The levels, or the preview while there are none. */
  levels(key: string): Levels | null {
    const e = this.entries.get(key);
    return e ? (e.levels ?? e.preview) : null;
  }
  version(key: string): number {
    return this.entries.get(key)?.version ?? 0;
  }
  fill(key: string, out: Float32Array, t0: number, spc: number, offset: number): ColumnFill | null {
    const L = this.levels(key);
    return L ? fillColumns(L, out, t0, spc, offset) : null;
  }

  revalidate(key: string): void {
    const e = this.entries.get(key);
    if (!e || (!e.levels && !e.preview)) return;
    e.probeAt = this.now();
    this.pump();
  }

  /** An explicit retry: the next overview request carries retry=true. */
  retry(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    e.halted = false;
    e.retryNext = true;
    e.overviewAt = 0;
    e.overviewWait = PENDING_WAIT_MS;
    if (!e.levels) e.reload = false;
    if (setSnap(e, { status: e.levels ? e.snap.status : 'loading', error: null })) this.emit(e);
    this.pump();
  }

  /** Sync runs showing provisional placements ask only for cached peaks. */
  setCachedOnly(on: boolean): void {
    this.cachedOnly = on;
  }

  /** Audio preparation finished: in-use entries reload (old levels stay drawn), the rest go. */
  clearProject(project: string): void {
    for (const e of [...this.entries.values()]) {
      if (e.spec.project !== project) continue;
      if (!inUse(e)) this.entries.delete(e.key);
      else {
        e.reload = true;
        e.halted = false;
        e.overviewAt = 0;
      }
    }
    this.pump();
  }

  /** Probes the pending or provisional in-use entries of a project (new audio became available). */
  probeProject(project: string): void {
    for (const e of this.entries.values()) if (e.spec.project === project && inUse(e) && (e.preview || e.provisional)) e.probeAt = this.now();
    this.pump();
  }

  totalBytes(): number {
    let n = 0;
    for (const e of this.entries.values()) n += this.bytesOf(e);
    return n;
  }
  private bytesOf(e: Entry): number {
    return 64 + (e.levels ? levelsBytes(e.levels) - 64 : 0) + (e.preview ? levelsBytes(e.preview) - 64 : 0);
  }

  /** Drops unused entries, least recently used first, while the total is over the budget. */
  private trim(): void {
    let total = this.totalBytes();
    if (total <= this.budget) return;
    const unused = [...this.entries.values()].filter((e) => !inUse(e) && e.inFlight.size === 0).sort((a, b) => a.lastUse - b.lastUse);
    for (const e of unused) {
      if (total <= this.budget) break;
      total -= this.bytesOf(e);
      this.entries.delete(e.key);
    }
  }

  private emit(e: Entry): void {
    for (const fn of this.listeners.get(e.key) ?? []) fn();
  }

  /** Starts what may start now and sets one timer for the next due time. */
  private pump(): void {
    for (;;) {
      const pick = pickNext([...this.entries.values()], this.flying, this.now());
      if (!pick) break;
      void this.run(pick);
    }
    const now = this.now();
    let due = Infinity;
    for (const e of this.entries.values()) {
      if (!inUse(e) || e.halted) continue;
      if ((!e.levels || e.reload) && !e.inFlight.has('overview') && e.snap.status !== 'no-audio') due = Math.min(due, e.overviewAt);
      if (e.probeAt !== null && !e.inFlight.has('probe')) due = Math.min(due, e.probeAt);
      for (const t of e.fineAt.values()) if (t > now) due = Math.min(due, t);
    }
    if (due === Infinity || this.flying >= MAX_IN_FLIGHT) return;
    if (this.timer && this.timerAt <= due) return;
    if (this.timer) clearTimeout(this.timer);
    this.timerAt = due;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.timerAt = Infinity;
      this.pump();
    }, Math.max(0, due - now));
  }

  private url(e: Entry, q: Record<string, string | number>): string {
    const s = e.spec;
    const query: Record<string, string | number> = { ...q, allow_pending: 'true' };
    if ([...e.users.values()].some((u) => u.preview) && !e.levels) query.preview = 'true';
    if (e.retryNext && q.level === 'coarse') query.retry = 'true';
    if (this.cachedOnly) query.cached_only = 'true';
    return apiPath(['projects', s.project, 'corvane', 'peaks', s.device, s.clip], query);
  }

  private async run(p: Pick): Promise<void> {
    const e = p.entry;
    const tag = p.kind === 'fine' ? `fine:${p.chunk}` : p.kind;
    const L = e.levels;
    const start = p.kind === 'fine' ? p.chunk * CHUNK : 0;
    const count = p.kind === 'fine' && L ? Math.min(CHUNK, L.fineCount - start) : 0;
    const q: Record<string, string | number> = p.kind === 'overview' ? { level: 'coarse' } : { level: 'fine', start, count };
    const url = this.url(e, q);
    if (p.kind === 'overview') e.retryNext = false;
    e.inFlight.add(tag);
    this.flying++;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REQUEST_TIMEOUT_MS);
    let r: Response | null = null;
    let body: ArrayBuffer | null = null;
    let error: any = null;
    try {
      r = await this.fetchFn(url, { method: 'POST', signal: ctl.signal });
      if (r.status === 200) body = await r.arrayBuffer();
      else if (r.status !== 202) error = await r.json().catch(() => null);
    } catch {
      r = null;
    } finally {
      clearTimeout(timer);
    }
    // the request counts as in flight until its answer is handled, so no second one starts
    let changed = false;
    if (this.entries.get(e.key) === e) changed = r === null ? this.onNetwork(e, p) : this.onAnswer(e, p, r, body, error, L);
    e.inFlight.delete(tag);
    this.flying--;
    if (changed) this.emit(e);
    this.trim();
    this.pump();
  }

  /** Timeouts and network failures: the overview waits 1.5 s doubling to 60 s. */
  private onNetwork(e: Entry, p: Pick): boolean {
    const now = this.now();
    if (p.kind === 'overview') {
      e.overviewAt = now + e.overviewWait;
      e.overviewWait = Math.min(TIMEOUT_WAIT_MAX_MS, e.overviewWait * 2);
    } else if (p.kind === 'probe') e.probeAt = now + PENDING_WAIT_MS;
    else e.fineAt.set(p.chunk, now + PENDING_WAIT_MS);
    return false;
  }

  /** A failure that is not retried until the user asks. */
  private fail(e: Entry, error: string): boolean {
    e.halted = true;
    return setSnap(e, { status: e.levels ? e.snap.status : 'error', error });
  }

  private onAnswer(e: Entry, p: Pick, r: Response, body: ArrayBuffer | null, j: any, asked: Levels | null): boolean {
    const now = this.now();
    if (r.status === 202) {
      if (p.kind === 'overview') {
        e.overviewAt = now + PENDING_WAIT_MS;
        const fp = Number(r.headers.get('X-Peaks-Fingerprint'));
        if (e.preview && r.headers.has('X-Peaks-Fingerprint') && fp !== e.fingerprint) {
          e.preview = null;
          e.version++;
        }
        return setSnap(e, { status: e.levels ? e.snap.status : 'pending' });
      }
      if (p.kind === 'probe') e.probeAt = now + PENDING_WAIT_MS;
      else e.fineAt.set(p.chunk, now + PENDING_WAIT_MS);
      return false;
    }
    if (r.status !== 200) {
      if (r.status === 503 && j?.reason === 'stopped') return this.fail(e, 'Waveform stopped.');
      if (r.status === 503 && j?.retryable === true && Number(j?.retry_after) > 0) {
        const wait = Number(j.retry_after) * 1_000;
        if (p.kind === 'overview') e.overviewAt = now + wait;
        else if (p.kind === 'probe') e.probeAt = now + wait;
        else e.fineAt.set(p.chunk, now + wait);
        const text = typeof j.error === 'string' && j.error ? j.error : 'Waveform preparation failed';
        return e.levels ? false : setSnap(e, { status: 'error', error: text });
      }
      if (r.status === 404 && j?.detail === 'no audio stream') {
        e.halted = true;
        return setSnap(e, { status: 'no-audio', error: null });
      }
      if (r.status === 404) return this.fail(e, 'Peaks not found: ' + (typeof j?.detail === 'string' ? j.detail : JSON.stringify(j?.detail ?? '')));
      return this.fail(e, `Peaks HTTP ${r.status}: ${r.statusText}`);
    }
    try {
      if (p.kind === 'overview') return this.onOverview(e, body!, now);
      if (p.kind === 'probe') return this.onProbe(e, body!, now);
      return this.onFine(e, body!, p.chunk, asked, now);
    } catch (err) {
      if (err instanceof PeaksFormatError) return this.fail(e, err.message);
      throw err;
    }
  }

  private onOverview(e: Entry, body: ArrayBuffer, now: number): boolean {
    const o = decodeOverview(body);
    const h = o.header;
    const L: Levels = { fineCount: h.fineCount, coarse: o.coarse, pyramid: o.pyramid, fine: new Map(), durationSec: h.sourceSamples / h.sourceRate };
    if (h.partial) {
      const wants = [...e.users.values()].some((u) => u.preview);
      if (wants && !e.levels) {
        e.preview = L;
        e.fingerprint = h.fingerprint;
        e.probeAt = now + PENDING_WAIT_MS;
        e.overviewAt = Infinity;
        e.version++;
        return setSnap(e, { status: 'pending', durationSec: L.durationSec, error: null }) || true;
      }
      e.overviewAt = now + PENDING_WAIT_MS;
      return false;
    }
    e.levels = L;
    e.preview = null;
    e.fingerprint = h.fingerprint;
    e.provisional = h.provisional;
    e.reload = false;
    e.overviewWait = PENDING_WAIT_MS;
    e.fineAt.clear();
    e.probeAt = h.provisional ? now + PROVISIONAL_FIRST_MS : null;
    e.version++;
    setSnap(e, { status: 'ready', hasLevels: true, provisional: h.provisional, durationSec: L.durationSec, error: null });
    return true;
  }

  private onProbe(e: Entry, body: ArrayBuffer, now: number): boolean {
    const h = decodeProbe(body);
    if (e.levels) {
      if (h.fingerprint !== e.fingerprint || h.provisional !== e.provisional) {
        e.reload = true;
        e.overviewAt = now;
        e.probeAt = null;
        return false;
      }
      e.probeAt = e.provisional ? now + PROVISIONAL_EVERY_MS : null;
      return false;
    }
    if (e.preview) {
      if (h.fingerprint !== e.fingerprint) {
        e.preview = null;
        e.version++;
        e.overviewAt = now;
        e.probeAt = null;
        return setSnap(e, { status: 'loading' }) || true;
      }
      if (!h.partial) {
        e.overviewAt = now;
        e.probeAt = null;
        return false;
      }
      e.probeAt = now + PENDING_WAIT_MS;
    }
    return false;
  }

  private onFine(e: Entry, body: ArrayBuffer, chunk: number, asked: Levels | null, now: number): boolean {
    if (!asked || e.levels !== asked) return false;
    const start = chunk * CHUNK;
    const piece = decodeFine(body, { start, count: Math.min(CHUNK, asked.fineCount - start), fineCount: asked.fineCount, coarseCount: asked.coarse.length });
    if (piece.header.fingerprint !== e.fingerprint || piece.header.provisional !== e.provisional) {
      e.reload = true;
      e.overviewAt = now;
      return false;
    }
    asked.fine.set(chunk, piece.values);
    e.version++;
    return true;
  }
}

/** The store every view shares. */
export const peaksStore = new PeaksStore();
