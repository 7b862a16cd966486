// The mix playback controller: one per open project. It loads the project's engine timeline,
// keeps the engine's channels equal to the mix document, runs the transport on one chain,
// turns engine events into what the views show, and tells the backend what is about to play.
import { engineListen, getEngineTimeline, type Reply } from '../api/client';
import type { TransportClock } from '../engine/clock';
import { MeterStore } from '../engine/meters';
import { loadTimelineOnce } from '../engine/nativeBridge';
import type { EngineOwnership } from '../engine/playback';
import { crowdSignature, enabledChannels, needsReloadForChannels, timelineKey } from '../engine/signatures';
import { BED_DEVICE_KEY, BED_LANE_ID, SAMPLE_RATE, type EngineBridge, type EngineMessage, type LoadReport, type LocateReport } from '../engine/types';
import { laneMap, worstLaneState, type LaneMap, type Timeline } from './lanes';
import { audibleDevices, ListenQueue, LISTEN_REFRESH_MS, planListen, type ListenBody } from './listen';
import { channelTrouble, crowdBusText, missingCrowdSamples } from './status';
import { channelWire, toSamples, type MixChannel } from './wire';
import type { MixDocument } from '../mixdoc/types';

export type { MixDocument };

export type TransportState = 'idle' | 'loading' | 'playing' | 'paused';
export type HealthState = 'ok' | 'degraded' | 'stale' | 'reconfiguring' | 'broken';

export interface Health {
  state: HealthState;
  latencyMs: number;
  engine: 'native';
  detail: string | null;
}

export const EMPTY_CROWD = Object.freeze({
  source_device: null,
  intensity: 'normal',
  swells: { enabled: false },
  beds: [],
  bus_gain_db: 0,
  bus_solo: false,
});

/** The document the controller works on: without the crowd feature, an empty crowd. */
export function playableDocument(doc: MixDocument, crowdFlag: boolean): MixDocument {
  return crowdFlag ? doc : { ...doc, crowd: { ...EMPTY_CROWD, swells: { enabled: false }, beds: [] } };
}

export const SAMPLE_RATE_CODE = 'timeline_sample_rate';
export const sampleRateText = (rate: unknown) => `timeline a ${rate} Hz, il motore e' a ${SAMPLE_RATE}`;

const FATAL = new Set(['engine_load_timeline', 'engine_locate', 'engine_play', 'engine_pause', 'engine_seek']);
export const CROWD_RELOAD_MS = 500;
export const GENERATION_RETRIES_MS = [1_000, 2_000, 4_000, 8_000];
export const GENERATION_RETRY_EVERY_MS = 15_000;
export const LISTEN_RELOAD_RETRIES_MS = [500, 1_000, 2_000];

export interface ControllerSnapshot {
  state: TransportState;
  health: Health;
  laneStates: Record<string, string>;
  stalled: string[];
  pending: string[];
  excluded: number;
  missingSamples: string[];
  crowdBus: string | null;
  loaded: boolean;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(t: unknown): void;
}

export const pageTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
};

export interface ControllerOptions {
  project: string;
  bridge: EngineBridge;
  clock: TransportClock;
  ownership?: EngineOwnership;
  /** the timeline source; the project's engine timeline by default */
  timeline?: (project: string, revision: number) => Promise<Timeline>;
  generation?: number;
  crowdFlag?: boolean;
  /** a borrower's tag ("sync-review"): it sends no listen requests */
  borrow?: string | null;
  /** the key its timeline loads under, when it is not the project's own (an ad hoc timeline) */
  timelineKey?: string;
  onFatal?(code: string, message: string): void;
  onActivity?(playing: boolean): void;
  listen?(project: string, body: ListenBody): Promise<Reply>;
  timers?: Timers;
  wallMs?(): number;
}

export class MixController {
  readonly meters = new MeterStore();
  private opts: ControllerOptions;
  private timers: Timers;
  private doc: MixDocument = { channels: {} };
  private snap: ControllerSnapshot;
  private listeners = new Set<() => void>();
  private chain: Promise<unknown> = Promise.resolve();
  private activeEpoch = 0;
  private fatalEpoch = 0;
  private docEpoch = 0;
  private timeline: Timeline | null = null;
  private report: LoadReport | null = null;
  private map: LaneMap | null = null;
  private loadedChannels = '';
  private loadedCrowd = '';
  private revision = 0;
  private loadedRevision = -1;
  private sent = new Map<number, string>();
  private meterUsers = new Map<string, number>();
  private focus: string | null = null;
  private crowdTimer: unknown = null;
  private retryTimer: unknown = null;
  private tick: unknown = null;
  private lastListenAt = 0;
  private listenQueue: ListenQueue | null;
  private unsub: () => void;
  private unsubOwner: () => void = () => {};
  private active = true;
  private disposed = false;

  constructor(opts: ControllerOptions) {
    this.opts = opts;
    this.timers = opts.timers ?? pageTimers;
    this.snap = {
      state: 'idle',
      health: { state: 'ok', latencyMs: 0, engine: 'native', detail: null },
      laneStates: {},
      stalled: [],
      pending: [],
      excluded: 0,
      missingSamples: [],
      crowdBus: null,
      loaded: false,
    };
    this.listenQueue = opts.borrow
      ? null
      : new ListenQueue(opts.project, {
          send: opts.listen ?? ((p, b) => engineListen(p, b) as Promise<Reply>),
          wallMs: opts.wallMs ?? (() => Date.now()),
          onReload: () => this.reloadForListen(),
        });
    this.unsub = opts.bridge.subscribe((m) => this.onMessage(m));
    // another screen borrowing the engine takes the backend's preparation for itself
    const owner = opts.ownership;
    if (this.listenQueue && owner) {
      let holder = owner.holder;
      this.unsubOwner = owner.subscribe(() => {
        if (owner.holder !== null && owner.holder !== holder) this.listenQueue?.release();
        holder = owner.holder;
      });
    }
  }

  get project(): string {
    return this.opts.project;
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  getSnapshot = (): ControllerSnapshot => this.snap;

  private set(patch: Partial<ControllerSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    const { stalled, pending } = channelTrouble(this.doc.channels, this.snap.laneStates, this.snap.state === 'playing');
    const beds = ((this.doc.crowd?.beds ?? []) as { sample_id?: string }[]).map((b) => String(b.sample_id ?? ''));
    const tiles = (this.timeline?.bed_lane?.tiles ?? []).map((t) => String(t.path ?? ''));
    this.snap = {
      ...this.snap,
      stalled,
      pending,
      missingSamples: this.timeline ? missingCrowdSamples(beds, tiles) : [],
      crowdBus: crowdBusText(this.snap.laneStates[BED_DEVICE_KEY]),
    };
    for (const l of [...this.listeners]) l();
  }

  currentTime(): number {
    return this.opts.clock.now();
  }

  // ---- the document ----

  /** A new document: channel changes go to the engine; enabling a missing channel or changing the crowd reloads. */
  setDocument(next: MixDocument): void {
    const doc = playableDocument(next, this.opts.crowdFlag ?? false);
    const prev = this.doc;
    this.doc = doc;
    if (prev.channels !== doc.channels || prev.crowd !== doc.crowd) this.docEpoch++;
    if (!this.snap.loaded) return;
    if (needsReloadForChannels(this.loadedChannels, this.channelsSignature())) {
      this.enqueueReload();
      return;
    }
    if (this.crowdSignature() !== this.loadedCrowd) {
      if (this.crowdTimer !== null) this.timers.clearTimeout(this.crowdTimer);
      this.crowdTimer = this.timers.setTimeout(() => {
        this.crowdTimer = null;
        if (this.crowdSignature() !== this.loadedCrowd) this.enqueueReload();
      }, CROWD_RELOAD_MS);
    }
    this.pushChannels();
    this.pushMaster();
  }

  /** Preview of a partial channel change (a fader drag): sent at once, the document follows on release. */
  setChannelParams(device: string, partial: Partial<MixChannel>): void {
    const c = this.doc.channels[device];
    if (!c) return;
    this.doc = { ...this.doc, channels: { ...this.doc.channels, [device]: { ...c, ...partial } } };
    if (this.snap.loaded) this.pushChannel(device);
  }

  private channelsSignature(): string {
    return enabledChannels(Object.entries(this.doc.channels).map(([id, c]) => ({ id, enabled: c.enabled })));
  }

  private crowdSignature(): string {
    const crowd = this.doc.crowd ?? null;
    const primary = !!(crowd?.source_device && this.doc.channels[crowd.source_device as string]?.primary);
    return crowdSignature(crowd, {
      feature: this.opts.crowdFlag ?? false,
      primary,
      extra: JSON.stringify([this.doc.venue ?? '', this.timeline?.drops ?? []]),
    });
  }

  private pushChannel(device: string): void {
    const c = this.doc.channels[device];
    const lanes = this.map?.lanes.get(device);
    if (!c || !lanes) return;
    const params = channelWire(c);
    const json = JSON.stringify(params);
    for (const lane of lanes) {
      if (this.sent.get(lane) === json) continue;
      this.sent.set(lane, json);
      this.command('engine_set_channel', () => this.opts.bridge.setChannel(lane, params)).catch(() => this.sent.delete(lane));
    }
  }

  private pushChannels(): void {
    for (const d of Object.keys(this.doc.channels)) this.pushChannel(d);
  }

  private lastMaster = '';
  private pushMaster(force = false): void {
    const crowd = this.doc.crowd ?? EMPTY_CROWD;
    const params = { bed_bus_gain_db: Number(crowd.bus_gain_db ?? 0), bed_bus_solo: !!crowd.bus_solo };
    const json = JSON.stringify(params);
    if (!force && json === this.lastMaster) return;
    this.lastMaster = json;
    void this.command('engine_set_master', () => this.opts.bridge.setMaster(params)).catch(() => {});
  }

  // ---- loading ----

  private key(): string {
    return this.opts.timelineKey ?? timelineKey(this.opts.project, this.opts.crowdFlag ?? false);
  }

  /** The timeline source has a new timeline: the next play loads it. */
  invalidate(): void {
    if (!this.snap.loaded) return;
    this.snap = { ...this.snap, loaded: false };
    this.opts.ownership?.setLoaded(null);
  }

  /** Loads (or adopts) the project's timeline; false when it was refused or failed. */
  async load(): Promise<boolean> {
    const { project, bridge, ownership } = this.opts;
    const generation = String(this.opts.generation ?? 0);
    const key = `${this.key()}@${generation}`;
    if (this.snap.loaded && ownership?.loaded?.project === project && ownership.loaded.key === key) return true;
    const revision = this.revision;
    let timeline: Timeline;
    try {
      timeline = await (this.opts.timeline ?? ((p: string) => getEngineTimeline(p) as Promise<Timeline>))(project, revision);
    } catch (e) {
      this.problem('engine_load_timeline', e, false);
      throw e;
    }
    // a timeline fetched for an older revision than the loaded one is dropped
    if (revision < this.loadedRevision) return this.snap.loaded;
    if (timeline.sample_rate !== SAMPLE_RATE) {
      this.problem(SAMPLE_RATE_CODE, new Error(sampleRateText(timeline.sample_rate)), false);
      return false;
    }
    let report: LoadReport;
    try {
      report = await this.command('engine_load_timeline', () => loadTimelineOnce(bridge, this.opts.timelineKey ?? project, () => timeline));
    } catch {
      return false;
    }
    this.loadedRevision = revision;
    this.timeline = timeline;
    this.report = report;
    this.map = laneMap(report, timeline);
    this.sent.clear();
    this.lastMaster = '';
    this.loadedChannels = enabledChannels((timeline.lanes ?? []).filter((l) => l.kind !== 'video').map((l) => ({ id: l.mix_device_id || l.device_id, enabled: true })));
    // channels enabled in the document but absent from the timeline stay a reason to reload
    this.loadedChannels = [...new Set([...this.loadedChannels.split(','), ...this.channelsSignature().split(',')])]
      .filter((id) => id && this.map!.lanes.has(id))
      .sort()
      .join(',');
    this.loadedCrowd = this.crowdSignature();
    ownership?.setLoaded(project, key);
    const laneStates: Record<string, string> = {};
    for (const [dev, lanes] of this.map.lanes) {
      const states = lanes.map((id) => report.lanes.find((l) => l.lane_id === id)?.state ?? '').filter(Boolean);
      const s = worstLaneState(states);
      if (s) laneStates[dev] = s;
    }
    const parts: string[] = [];
    if (report.swapped?.length) parts.push(`${report.swapped.length} lane sostituite`);
    if (report.reopened?.length) parts.push(`${report.reopened.length} riaperte`);
    const health = { ...this.snap.health };
    if (parts.length && health.state !== 'broken') health.detail = `${parts.join(', ')} all'ultimo caricamento`;
    this.set({ loaded: true, excluded: this.map.excluded, laneStates, health });
    this.pushChannels();
    this.pushMaster(true);
    return true;
  }

  private enqueueReload(): void {
    this.snap = { ...this.snap, loaded: false };
    this.opts.ownership?.setLoaded(null);
    this.enqueue(() => this.load());
  }

  /** The generation or crowd flag changed: reload, retried after 1, 2, 4, 8 s, then every 15 s. */
  setGeneration(generation: number, crowdFlag = this.opts.crowdFlag ?? false): void {
    if (generation === this.opts.generation && crowdFlag === this.opts.crowdFlag) return;
    this.opts = { ...this.opts, generation, crowdFlag };
    this.doc = playableDocument(this.doc, crowdFlag);
    this.snap = { ...this.snap, loaded: false };
    this.opts.ownership?.setLoaded(null);
    this.retryLoad(0);
  }

  private retryLoad(attempt: number): void {
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.load().then(
      (ok) => {
        if (!ok && this.snap.health.state !== 'broken') this.scheduleRetry(attempt);
      },
      () => this.scheduleRetry(attempt),
    );
  }

  private scheduleRetry(attempt: number): void {
    if (this.disposed) return;
    const ms = GENERATION_RETRIES_MS[attempt] ?? GENERATION_RETRY_EVERY_MS;
    this.retryTimer = this.timers.setTimeout(() => this.retryLoad(attempt + 1), ms);
  }

  /** "quarn:jobs-done" / "quarn:pcm-available": reload when it is this project's. */
  projectEvent(project: unknown): void {
    if (project !== this.opts.project || !this.snap.loaded) return;
    this.enqueueReload();
  }

  private reloadForListen(attempt = 0): void {
    this.revision++;
    this.snap = { ...this.snap, loaded: false };
    this.load().then(
      (ok) => {
        if (!ok) throw new Error('reload');
      },
      () => {
        const ms = LISTEN_RELOAD_RETRIES_MS[attempt];
        if (ms !== undefined && !this.disposed) this.timers.setTimeout(() => this.reloadForListen(attempt + 1), ms);
      },
    ).catch(() => {
      const ms = LISTEN_RELOAD_RETRIES_MS[attempt];
      if (ms !== undefined && !this.disposed) this.timers.setTimeout(() => this.reloadForListen(attempt + 1), ms);
    });
  }

  // ---- transport ----

  /** Runs a step after the earlier ones; dropped when the project went inactive or a fatal failure happened since. */
  private enqueue<T>(step: () => Promise<T>): Promise<T | undefined> {
    const active = this.activeEpoch;
    const fatal = this.fatalEpoch;
    const run = this.chain.then(() => {
      if (active !== this.activeEpoch || fatal !== this.fatalEpoch || this.disposed) return undefined;
      return step();
    });
    this.chain = run.catch(() => {});
    return run.catch(() => undefined);
  }

  private async command<T>(name: string, fn: () => Promise<T>): Promise<T> {
    try {
      return await fn();
    } catch (e) {
      this.problem(name, e, FATAL.has(name));
      throw e;
    }
  }

  play(at?: number): Promise<unknown> {
    return this.enqueue(async () => {
      const before = this.snap.state;
      if (!this.snap.loaded) this.set({ state: 'loading' });
      if (!(await this.load())) {
        // a refused timeline leaves the transport where it was
        if (this.snap.state === 'loading') this.set({ state: before === 'loading' ? 'idle' : before });
        return;
      }
      const docEpoch = this.docEpoch;
      if (at !== undefined || !this.opts.clock.anchor()) {
        const r = await this.command('engine_locate', () => this.opts.bridge.locate(toSamples(at ?? 0)));
        // a borrower's playhead starts where it located and ignores positions from before it
        if (this.opts.borrow) this.placeClock(r, at ?? 0);
      }
      await this.command('engine_play', () => this.opts.bridge.play());
      if (docEpoch !== this.docEpoch && this.documentReplaced) {
        await this.command('engine_pause', () => this.opts.bridge.pause());
        this.set({ state: 'paused' });
        return;
      }
      this.set({ state: 'playing' });
      this.opts.onActivity?.(true);
      this.startTick();
      this.sendListen(at ?? this.currentTime(), true);
    });
  }

  /** Set by the owner when the document was replaced by another project's while a play ran. */
  documentReplaced = false;

  pause(): Promise<unknown> {
    return this.enqueue(async () => {
      await this.command('engine_pause', () => this.opts.bridge.pause());
      this.set({ state: 'paused' });
      this.stopTick();
      this.opts.onActivity?.(false);
      this.listenQueue?.release();
    });
  }

  seek(t: number): Promise<unknown> {
    if (!this.snap.loaded) return this.play(t);
    return this.enqueue(async () => {
      await this.command('engine_seek', () => this.opts.bridge.seek(toSamples(t)));
      this.sendListen(t, this.snap.state === 'playing');
    });
  }

  locate(t: number): Promise<unknown> {
    return this.enqueue(async () => {
      if (!(await this.load())) return;
      const r = await this.command('engine_locate', () => this.opts.bridge.locate(toSamples(t)));
      this.placeClock(r, t);
      if (this.snap.state !== 'paused') this.set({ state: 'paused' });
      this.sendListen(t, false);
    });
  }

  private placeClock(r: LocateReport | undefined, t: number): void {
    const samples = typeof r?.position_samples === 'number' ? (r.position_samples as number) : toSamples(t);
    this.opts.clock.place(samples, {
      position_epoch: r?.position_epoch as number | undefined,
      position_kind: r?.position_kind as 'audible' | 'editorial' | undefined,
      position_floor_samples: r?.position_floor_samples as number | undefined,
    });
  }

  scrub(t: number): Promise<unknown> {
    return this.command('engine_scrub', () => this.opts.bridge.scrub(toSamples(t))).then(
      () => {
        if (this.snap.state === 'playing') this.set({ state: 'paused' });
      },
      () => {},
    );
  }

  stopAt(t: number | null): Promise<unknown> {
    return this.command('engine_stop_at', () => this.opts.bridge.stopAt(t === null ? (null as unknown as number) : toSamples(t))).catch(() => {});
  }

  // ---- listen requests ----

  private sendListen(t: number, playing: boolean): void {
    const q = this.listenQueue;
    if (!q || !this.timeline || !this.report) return;
    this.lastListenAt = (this.opts.wallMs ?? Date.now)();
    const crowdSolo = !!this.doc.crowd?.bus_solo;
    const audible = audibleDevices(this.doc.channels, crowdSolo);
    const plan = planListen(this.timeline, this.report.generation, audible, toSamples(t));
    q.request(plan, this.report.generation, toSamples(t), playing);
  }

  private startTick(): void {
    if (this.tick !== null || !this.listenQueue) return;
    this.tick = this.timers.setInterval(() => {
      if (this.snap.state !== 'playing') return;
      if ((this.opts.wallMs ?? Date.now)() - this.lastListenAt >= LISTEN_REFRESH_MS) this.sendListen(this.currentTime(), true);
    }, 1_000);
  }

  private stopTick(): void {
    if (this.tick !== null) this.timers.clearInterval(this.tick);
    this.tick = null;
  }

  // ---- meters ----

  /** A user of a device's meters: the last acquired device is the engine's meter focus. */
  acquireMeter(device: string): () => void {
    this.meterUsers.set(device, (this.meterUsers.get(device) ?? 0) + 1);
    this.setFocus(device);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const n = (this.meterUsers.get(device) ?? 1) - 1;
      if (n > 0) this.meterUsers.set(device, n);
      else {
        this.meterUsers.delete(device);
        if (this.focus === device) this.setFocus(null);
      }
    };
  }

  private setFocus(device: string | null): void {
    this.focus = device;
    const lane = device === null ? null : device === BED_DEVICE_KEY ? BED_LANE_ID : (this.map?.lanes.get(device)?.[0] ?? null);
    if (device !== null && lane === null) return;
    void this.command('engine_set_meter_focus', () => this.opts.bridge.setMeterFocus(lane)).catch(() => {});
  }

  laneOf(device: string): number | undefined {
    return this.map?.lanes.get(device)?.[0];
  }

  // ---- engine events and failures ----

  private onMessage(m: EngineMessage): void {
    if (this.opts.ownership?.holder && this.opts.ownership.holder !== this.opts.borrow) return;
    switch (m.type) {
      case 'engine.anchor': {
        const a = m as EngineMessage & { rate: number; latency_ns: number };
        this.opts.clock.applyAnchor(a as never);
        const health = { ...this.snap.health, latencyMs: (a.latency_ns ?? 0) / 1e6 };
        if (a.rate === 0 && this.snap.state === 'playing') this.set({ state: 'paused', health });
        else this.set({ health });
        break;
      }
      case 'engine.meters':
        this.meters.push(m);
        break;
      case 'engine.lane': {
        const lane = Number(m.lane_id);
        const dev = this.map?.devices.get(lane);
        if (dev) this.set({ laneStates: { ...this.snap.laneStates, [dev]: String(m.state ?? '') } });
        break;
      }
      case 'engine.error':
        this.problem(m.code, new Error(m.message), m.fatal === true);
        break;
      case 'engine.health': {
        const h = m.health;
        if (h === 'faulted') this.problem('engine_health', new Error('motore guasto'), true);
        else if (h === 'degraded') {
          const stale = (m as { detail?: string }).detail === 'stale';
          this.problem('engine_health', new Error(stale ? 'il dispositivo audio non risponde' : 'motore degradato'), false, stale ? 'stale' : 'degraded');
        } else if (this.snap.health.state === 'degraded' || this.snap.health.state === 'stale') {
          this.set({ health: { ...this.snap.health, state: 'ok', detail: null } });
        }
        break;
      }
    }
  }

  private problem(code: string, e: unknown, fatal: boolean, state: HealthState = 'degraded'): void {
    const message = e instanceof Error ? e.message : String(e);
    if (!fatal) {
      if (this.snap.health.state !== 'broken') this.set({ health: { ...this.snap.health, state, detail: `${code}: ${message}` } });
      return;
    }
    this.fatalEpoch++;
    this.stopTick();
    this.opts.ownership?.setLoaded(null);
    this.timeline = null;
    this.set({ state: 'paused', loaded: false, health: { ...this.snap.health, state: 'broken', detail: `${code}: ${message}` } });
    this.opts.onFatal?.(code, message);
  }

  // ---- lifecycle ----

  /** Leaving the page (not shared): pause. */
  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    this.activeEpoch++;
    if (!active && this.snap.state === 'playing') {
      void this.opts.bridge.pause().catch(() => {});
      this.set({ state: 'paused' });
      this.stopTick();
      this.listenQueue?.release();
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.activeEpoch++;
    this.listenQueue?.release();
    this.disposed = true;
    this.stopTick();
    for (const t of [this.crowdTimer, this.retryTimer]) if (t !== null) this.timers.clearTimeout(t);
    if (this.snap.state === 'playing') void this.opts.bridge.pause().catch(() => {});
    if (this.focus !== null) void this.opts.bridge.setMeterFocus(null).catch(() => {});
    // a controller that never loaded leaves the engine (and whoever plays on it) alone
    if (this.report) {
      void this.opts.bridge.stopAt(null as unknown as number).catch(() => {});
      this.opts.ownership?.setLoaded(null);
    }
    this.unsub();
    this.unsubOwner();
    this.listeners.clear();
  }
}
