// The page's side of the native video wall: where the wall goes, which camera each cell shows
// in which role, which areas stay uncovered, whether it hides, and its playback, LUTs and
// reframe. Framework-free: the bridge, the measuring, the frame scheduler and the timers are
// injected, so every state machine here runs in tests without a page.
import type { LayoutCell, LutEntry, Rect, VideoStats, WallLayout, WallPlacement } from '../desktop/video';
import type { ProgramZoomSpan } from '../geometry/programZoom';
import { finiteRect, layoutSignature, lengthMoved, rectMoved } from './measure';
import { driftNote, driftReport, fixupHint, statsSummary } from './statsText';

export type WallMode = 'html' | 'probing' | 'native';
export type AudioState = 'starting' | 'legacy' | 'native';

export const ATTACH_RETRY_MS = [250, 1_000] as const;
export const RECT_RETRY_MS = 250;
export const STATS_EVERY_MS = 300;
export const PUBLISH_EVERY_MS = 1_000;
export const NOTE_UNAVAILABLE = 'compositor unavailable';
export const NOTE_OUT_OF_PLACE = 'wall out of place';
export const RECT_REFUSED_LOG = "[compositor] video_set_rect rifiutato: il muro resta dov'era";

export interface WallBridge {
  available(): Promise<boolean>;
  attach(p: WallPlacement): Promise<void>;
  setRect(p: WallPlacement): Promise<void>;
  setLayout(l: WallLayout): Promise<void>;
  setHidden(hidden: boolean): Promise<void>;
  detach(): Promise<void>;
  setPlayback(proxy: boolean, denom: number): Promise<boolean>;
  stats(): Promise<VideoStats | null>;
  setLuts(luts: Record<string, LutEntry>, bypass: boolean): Promise<void>;
  setReframe(wire: unknown): Promise<number>;
}

export interface Measured {
  view: Rect | null;
  cells: LayoutCell[];
  holes: Rect[];
  /** a registered hole has an empty box */
  blind: boolean;
  guard: number | null;
  pageHeight: number;
  scale: number;
  navigatorPicture: Rect | null;
}

export interface Scheduler {
  frame(cb: () => void): unknown;
  cancelFrame(h: unknown): void;
  setTimeout(cb: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  setInterval(cb: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  now(): number;
}

export interface PlaybackSettings {
  proxy: boolean;
  denom: number;
}

export interface ControllerOptions {
  project: string;
  active: boolean;
  audio: AudioState;
  playback: PlaybackSettings;
  programZoom: ProgramZoomSpan[];
}

export interface ControllerDeps {
  bridge: WallBridge;
  measure: (zoom: ProgramZoomSpan[]) => Measured;
  sched: Scheduler;
  /** the video engine choice says native (window global, query, storage, desktop) */
  nativeChoice: boolean;
  modalCount: () => number;
  innerHeight: () => number;
  log?: (text: string) => void;
}

export interface ControllerState {
  mode: WallMode;
  note: string | null;
  hint: string | null;
  stats: VideoStats | null;
  attachmentEpoch: object | null;
  navigatorPicture: Rect | null;
}

export class WallController {
  private opts: ControllerOptions;
  private availability: boolean | null = null;
  private asked = false;
  private gaveUp = false;
  private disposed = false;
  private wasNative = false;
  private attached = false;
  private detaching: Promise<void> | null = null;
  private lastRect: Rect | null = null;
  private lastPageHeight: number | null = null;
  private lastGuard: number | null = null;
  private attempts = 0;
  private retryWaiting = false;
  private rejections = 0;
  private drifts = 0;
  private forceRect = false;
  private lastSignature: string | null = null;
  private noView = false;
  private blind = false;
  private lastHidden: boolean | null = null;
  private lastPlayback: PlaybackSettings | null = null;
  private lastLuts: string | null = null;
  private reframeWire: unknown = null;
  private lastReframeKey: string | null = null;
  private passRunning = false;
  private passAgain = false;
  private frameHandle: unknown = null;
  private hiddenFrame: unknown = null;
  private timers = new Set<unknown>();
  private statsTimer: unknown = null;
  private statsInFlight = false;
  private lastSummary: string | null = null;
  private lastPublish = -Infinity;
  private badRectLogged = false;
  private listeners = new Set<() => void>();
  state: ControllerState = { mode: 'probing', note: null, hint: null, stats: null, attachmentEpoch: null, navigatorPicture: null };

  constructor(private deps: ControllerDeps, opts: ControllerOptions) {
    this.opts = opts;
    this.update(opts);
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private set(patch: Partial<ControllerState>): void {
    const next = { ...this.state, ...patch };
    if ((Object.keys(patch) as (keyof ControllerState)[]).every((k) => next[k] === this.state[k])) return;
    this.state = next;
    this.listeners.forEach((l) => l());
  }

  private log(text: string): void {
    (this.deps.log ?? ((t) => console.warn(t)))(text);
  }

  private computeMode(): WallMode {
    if (!this.deps.nativeChoice || this.availability === false || this.opts.audio === 'legacy' || this.gaveUp) return 'html';
    if (this.availability === null || this.opts.audio === 'starting') return 'probing';
    return 'native';
  }

  get native(): boolean {
    return this.state.mode === 'native' && !this.disposed;
  }

  /** New options from the screen: mode, hidden state, statistics loop and playback follow. */
  update(opts: ControllerOptions): void {
    if (this.disposed) return;
    const prev = this.opts;
    this.opts = opts;
    if (this.deps.nativeChoice && opts.audio !== 'legacy' && !this.asked) {
      this.asked = true;
      this.deps.bridge.available().then(
        (ok) => this.setAvailability(ok),
        () => this.setAvailability(false),
      );
    }
    this.refreshMode();
    if (!this.native) return;
    if (prev.active !== opts.active) this.syncHidden();
    this.sendPlayback(false);
    if (prev.programZoom !== opts.programZoom) this.requestPass();
    this.syncStatsLoop();
  }

  private setAvailability(ok: boolean): void {
    this.availability = ok;
    this.refreshMode();
  }

  private refreshMode(): void {
    if (this.disposed) return;
    const mode = this.computeMode();
    this.set({ mode });
    if (mode === 'native' && !this.wasNative) {
      this.wasNative = true;
      this.sendPlayback(false);
      this.requestPass();
      this.syncStatsLoop();
    } else if (mode !== 'native' && this.wasNative) {
      this.wasNative = false;
      this.leave();
    }
  }

  // ---- sync passes ----

  /** Asks for a pass in the next animation frame (many requests in a frame give one pass). */
  requestPass(): void {
    if (!this.native || this.frameHandle !== null) return;
    this.frameHandle = this.deps.sched.frame(() => {
      this.frameHandle = null;
      void this.runPass();
    });
  }

  /** Runs a pass now; a request while one runs makes the running one repeat once more. */
  async runPass(): Promise<void> {
    if (this.passRunning) {
      this.passAgain = true;
      return;
    }
    this.passRunning = true;
    try {
      do {
        this.passAgain = false;
        if (!this.native) break;
        await this.passOnce();
      } while (this.passAgain);
    } finally {
      this.passRunning = false;
    }
  }

  private measure(): Measured {
    const m = this.deps.measure(this.opts.programZoom);
    const old = this.state.navigatorPicture;
    if (m.navigatorPicture === null || old === null || rectMoved(old, m.navigatorPicture)) this.set({ navigatorPicture: m.navigatorPicture });
    return m;
  }

  private signature(m: Measured): string {
    return layoutSignature({ view: m.view, cells: m.cells, holes: m.holes, zoom: this.opts.programZoom });
  }

  private placement(m: Measured): WallPlacement {
    return { rect: m.view!, page_height: m.pageHeight > 0 ? m.pageHeight : 0, top_guard: m.guard };
  }

  private async passOnce(): Promise<void> {
    const m = this.measure();
    this.blind = m.blind;
    const sig = this.signature(m);
    if (!m.view) {
      this.lastSignature = sig;
      this.noView = true;
      this.syncHidden();
      return;
    }
    if (![m.view, ...m.cells.map((c) => c.rect), ...m.holes].every(finiteRect)) {
      if (!this.badRectLogged) this.log('[compositor] rettangolo non finito: passaggio saltato');
      this.badRectLogged = true;
      return;
    }
    const p = this.placement(m);
    if (!this.attached) {
      // between a failed attach and its retry no other pass attaches
      if (this.retryWaiting) return;
      if (!(await this.attach(p))) return;
    } else if (this.forceRect || rectMoved(p.rect, this.lastRect) || lengthMoved(p.page_height, this.lastPageHeight) || lengthMoved(p.top_guard, this.lastGuard)) {
      this.forceRect = false;
      try {
        await this.deps.bridge.setRect(p);
        if (!this.native) return;
        this.remember(p);
        this.rejections = 0;
        if (this.state.note === NOTE_OUT_OF_PLACE) this.set({ note: null });
      } catch {
        if (!this.native) return;
        this.rejections++;
        if (this.rejections === 1) this.log(RECT_REFUSED_LOG);
        if (this.rejections >= 3) this.set({ note: NOTE_OUT_OF_PLACE });
        this.later(() => this.requestPass(), RECT_RETRY_MS);
      }
    }
    if (!this.attached) return;
    const layout: WallLayout = { view_rect: this.lastRect ?? p.rect, cells: m.cells, holes: m.holes, scale: m.scale, program_zoom: this.opts.programZoom };
    try {
      await this.deps.bridge.setLayout(layout);
    } catch {
      // the next change sends it again
    }
    this.lastSignature = sig;
    this.noView = false;
    this.syncHidden();
  }

  private remember(p: WallPlacement): void {
    this.lastRect = p.rect;
    this.lastPageHeight = p.page_height;
    this.lastGuard = p.top_guard;
  }

  private async attach(p: WallPlacement): Promise<boolean> {
    if (this.detaching) await this.detaching;
    try {
      await this.deps.bridge.attach(p);
    } catch {
      if (!this.native) return false;
      this.attempts++;
      this.set({ note: NOTE_UNAVAILABLE });
      if (this.attempts >= 3) {
        this.gaveUp = true;
        this.refreshMode();
      } else {
        this.retryWaiting = true;
        this.later(() => {
          this.retryWaiting = false;
          this.requestPass();
        }, ATTACH_RETRY_MS[this.attempts - 1]);
      }
      return false;
    }
    if (!this.native) {
      // the screen left while the wall came up: take it down again, or it stays above the page
      this.detaching = this.deps.bridge.detach().catch(() => {});
      return false;
    }
    this.attached = true;
    this.set({ attachmentEpoch: {}, note: null });
    this.attempts = 0;
    this.remember(p);
    this.lastReframeKey = null;
    if (this.reframeWire !== null) this.setReframe(this.reframeWire)?.catch(() => {});
    this.sendPlayback(true);
    const hidden = !this.opts.active || this.deps.modalCount() > 0;
    this.lastHidden = hidden;
    void this.deps.bridge.setHidden(hidden).catch(() => {});
    return true;
  }

  // ---- hidden, playback, LUTs, reframe ----

  hiddenValue(): boolean {
    return !this.opts.active || this.deps.modalCount() > 0 || this.noView || this.blind;
  }

  /** Sends the hidden state when attached and when it changed. */
  syncHidden(): void {
    if (!this.attached || !this.native) return;
    const h = this.hiddenValue();
    if (h === this.lastHidden) return;
    this.lastHidden = h;
    void this.deps.bridge.setHidden(h).catch(() => {});
  }

  private sendPlayback(force: boolean): void {
    if (!this.native) return;
    const p = this.opts.playback;
    const last = this.lastPlayback;
    if (!force && last && last.proxy === p.proxy && last.denom === p.denom) return;
    this.lastPlayback = { ...p };
    this.deps.bridge.setPlayback(p.proxy, p.denom).catch(() => {
      this.lastPlayback = null;
    });
  }

  /** Installs the cameras' LUTs (keys sorted) when they differ from the last sent. */
  setLuts(luts: Record<string, LutEntry>, bypass: boolean): void {
    if (!this.native) return;
    const sorted: Record<string, LutEntry> = {};
    for (const k of Object.keys(luts).sort()) sorted[k] = luts[k];
    const json = JSON.stringify({ luts: sorted, bypass });
    if (json === this.lastLuts) return;
    this.lastLuts = json;
    this.deps.bridge.setLuts(sorted, bypass).catch(() => {
      this.lastLuts = null;
    });
  }

  /** Remembers the wire; in native mode sends it when it (or the project) changed. */
  setReframe(wire: unknown): Promise<number> | null {
    this.reframeWire = wire;
    if (!this.native) return null;
    const key = JSON.stringify([this.opts.project, wire]);
    if (key === this.lastReframeKey) return null;
    this.lastReframeKey = key;
    return this.deps.bridge.setReframe(wire).catch((e) => {
      this.lastReframeKey = null;
      throw e;
    });
  }

  /**
   * The modal count changed: the hidden state follows in the next animation frame, so a dialog
   * that counts itself out and in again within a frame (a remount) does not flash the wall.
   */
  modalChanged(): void {
    if (!this.native || this.hiddenFrame !== null) return;
    this.hiddenFrame = this.deps.sched.frame(() => {
      this.hiddenFrame = null;
      this.syncHidden();
    });
  }

  // ---- statistics loop ----

  private syncStatsLoop(): void {
    const want = this.native && this.opts.active;
    if (want && this.statsTimer === null) {
      this.statsTimer = this.deps.sched.setInterval(() => void this.statsTick(), STATS_EVERY_MS);
      void this.statsTick();
    } else if (!want && this.statsTimer !== null) {
      this.deps.sched.clearInterval(this.statsTimer);
      this.statsTimer = null;
    }
  }

  async statsTick(): Promise<void> {
    // a slow main thread must not pile reads up
    if (this.statsInFlight || !this.native) return;
    let m: Measured | null = null;
    let changed = false;
    if (this.attached) {
      m = this.measure();
      if (this.signature(m) !== this.lastSignature) {
        changed = true;
        this.requestPass();
      }
    }
    this.statsInFlight = true;
    let s: VideoStats | null;
    try {
      s = await this.deps.bridge.stats();
    } catch {
      return;
    } finally {
      this.statsInFlight = false;
    }
    if (!s || !this.native) return;
    if (m && m.view && this.attached && !changed && !this.passRunning && s.wall_real) {
      if (!rectMoved(s.wall_real, m.view)) {
        this.drifts = 0;
        if (this.state.note?.startsWith('wall off by ')) this.set({ note: null });
      } else {
        this.drifts++;
        if (this.drifts === 1) {
          this.log(driftReport(s, m.view, this.deps.innerHeight(), m.cells.map((c) => ({ id: c.id, rect: c.rect }))));
        }
        if (this.drifts >= 3) this.set({ note: driftNote(s.wall_real, m.view) });
        this.forceRect = true;
        this.requestPass();
      }
    }
    const summary = statsSummary(s);
    const now = this.deps.sched.now();
    if (summary !== this.lastSummary || now - this.lastPublish >= PUBLISH_EVERY_MS) {
      this.lastSummary = summary;
      this.lastPublish = now;
      this.set({ stats: s, hint: fixupHint(s) });
    }
  }

  // ---- leaving ----

  private later(fn: () => void, ms: number): void {
    const h = this.deps.sched.setTimeout(() => {
      this.timers.delete(h);
      fn();
    }, ms);
    this.timers.add(h);
  }

  /** Takes the wall down and forgets everything it was told. */
  private leave(): void {
    if (this.attached) this.detaching = this.deps.bridge.detach().catch(() => {});
    this.attached = false;
    this.lastRect = null;
    this.lastPageHeight = null;
    this.lastGuard = null;
    this.lastLuts = null;
    this.lastReframeKey = null;
    this.lastHidden = null;
    this.lastPlayback = null;
    this.lastSignature = null;
    this.attempts = 0;
    this.retryWaiting = false;
    this.rejections = 0;
    this.drifts = 0;
    this.forceRect = false;
    this.lastSummary = null;
    this.lastPublish = -Infinity;
    for (const t of this.timers) this.deps.sched.clearTimeout(t);
    this.timers.clear();
    if (this.statsTimer !== null) this.deps.sched.clearInterval(this.statsTimer);
    this.statsTimer = null;
    if (this.frameHandle !== null) this.deps.sched.cancelFrame(this.frameHandle);
    this.frameHandle = null;
    if (this.hiddenFrame !== null) this.deps.sched.cancelFrame(this.hiddenFrame);
    this.hiddenFrame = null;
    this.set({ attachmentEpoch: null });
  }

  dispose(): void {
    if (this.disposed) return;
    if (this.wasNative) this.leave();
    this.wasNative = false;
    this.disposed = true;
    this.listeners.clear();
  }
}
