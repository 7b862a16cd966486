// The simulated engine: the engine bridge of a page running outside the desktop program. It
// records every call, keeps a transport whose position follows the page clock, and publishes
// anchors as the native engine does.
import { roundHalfAwayFromZero } from '../lib/round';
import {
  BED_LANE_ID,
  SAMPLE_RATE,
  STOPPED_SNAPSHOT,
  ZERO_STATS,
  fanOut,
  type ChannelParams,
  type EngineBridge,
  type EngineListener,
  type EngineMessage,
  type EngineSnapshot,
  type EngineStats,
  type LaneReport,
  type LoadReport,
  type LocateReport,
  type MasterParams,
} from './types';

export const SIM_LATENCY_NS = 1_830_000;
export const SIM_ANCHOR_EVERY_MS = 250;

export type SimTransport = 'stopped' | 'located' | 'playing' | 'scrubbing';

export interface SimulatedOptions {
  available?: boolean;
  /** plan every lane, video ones too */
  allLanes?: boolean;
  latencyNs?: number;
  now?: () => number;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (t: unknown) => void;
}

interface TimelineLike {
  generation?: string;
  length_samples?: number;
  lanes?: { device_id?: string; kind?: string }[];
  bed_lane?: unknown;
}

export class SimulatedEngine implements EngineBridge {
  readonly calls: { name: string; args: unknown[] }[] = [];
  available = false;
  transport: SimTransport = 'stopped';
  private pos = 0;
  private since = 0;
  private stopSample: number | null = null;
  private seq = 0;
  private lastRate: number | null = null;
  private timer: unknown = null;
  private listeners = new Set<EngineListener>();
  private lanes: LaneReport[] = [];
  private generation = '';
  private focus: number | null = null;
  private lowLatency = false;
  private dead = false;
  private readonly now: () => number;

  constructor(private opts: SimulatedOptions = {}) {
    this.now = opts.now ?? (() => performance.now());
  }

  private record(name: string, ...args: unknown[]): void {
    this.calls.push({ name, args });
  }

  /** The position now, in samples. */
  position(): number {
    if (this.transport !== 'playing') return this.pos;
    return this.pos + ((this.now() - this.since) * SAMPLE_RATE) / 1000;
  }

  async init(): Promise<boolean> {
    this.record('init');
    this.available = !this.dead && this.opts.available === true;
    return this.available;
  }

  async loadTimeline(timeline: unknown): Promise<LoadReport> {
    this.record('loadTimeline', timeline);
    const t = (timeline ?? {}) as TimelineLike;
    const length = typeof t.length_samples === 'number' ? t.length_samples : 0;
    const lanes: LaneReport[] = [];
    (t.lanes ?? []).forEach((l, i) => {
      if (this.opts.allLanes || l.kind === 'audio') {
        lanes.push({ lane_id: i, device_id: l.device_id ?? '', state: 'ready', avail_samples: length, xruns: 0, error: null });
      }
    });
    if (t.bed_lane) lanes.push({ lane_id: BED_LANE_ID, device_id: 'bed', state: 'ready', avail_samples: length, xruns: 0, error: null });
    this.lanes = lanes;
    this.generation = t.generation ?? '';
    return { generation: this.generation, lanes, swapped: lanes.map((l) => l.lane_id), reopened: [] };
  }

  private move(to: SimTransport, pos = this.position()): void {
    this.pos = pos;
    this.since = this.now();
    this.transport = to;
    if (to === 'playing') this.startTicks();
    else this.stopTicks();
    this.publish();
  }

  async play(): Promise<void> {
    this.record('play');
    if (this.dead) return;
    this.move('playing');
  }
  async pause(): Promise<void> {
    this.record('pause');
    if (this.dead) return;
    this.move('stopped');
  }
  async locate(samples: number): Promise<LocateReport> {
    this.record('locate', samples);
    if (!this.dead) this.move(this.transport === 'playing' ? 'playing' : 'located', samples);
    return { took_ms: 0, starved: [] };
  }
  async seek(samples: number): Promise<void> {
    this.record('seek', samples);
    if (!this.dead) this.move(this.transport === 'playing' ? 'playing' : 'located', samples);
  }
  async scrub(samples: number): Promise<void> {
    this.record('scrub', samples);
    if (!this.dead) this.move('scrubbing', samples);
  }
  async stopAt(samples: number): Promise<void> {
    this.record('stopAt', samples);
    this.stopSample = samples;
  }
  async setChannel(lane: number, params: ChannelParams): Promise<void> {
    this.record('setChannel', lane, params);
  }
  async setMaster(params: MasterParams): Promise<void> {
    this.record('setMaster', params);
  }
  async setLowLatency(enabled: boolean): Promise<void> {
    this.record('setLowLatency', enabled);
    this.lowLatency = enabled;
  }
  async setMeterFocus(lane: number | null): Promise<void> {
    this.record('setMeterFocus', lane);
    this.focus = lane;
  }
  async clockProbe(): Promise<{ host_ns: number; seq: number }> {
    this.record('clockProbe');
    return { host_ns: this.now() * 1e6, seq: this.seq };
  }
  async state(): Promise<EngineSnapshot> {
    this.record('state');
    return {
      ...STOPPED_SNAPSHOT,
      transport: this.transport,
      pos_samples: roundHalfAwayFromZero(this.position()),
      generation: this.generation,
      lanes: this.lanes,
      latency_ns: this.latency(),
      device_sr: SAMPLE_RATE,
      buffer_frames: this.lowLatency ? 256 : 512,
      health: 'ok',
    };
  }
  async stats(): Promise<EngineStats> {
    this.record('stats');
    return { ...ZERO_STATS, interval_hist: [] };
  }
  async shutdown(): Promise<void> {
    this.record('shutdown');
    this.stopTicks();
    this.transport = 'stopped';
    this.dead = true;
    this.available = false;
  }

  subscribe(listener: EngineListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** A meters message of zeros: 64 zero bands, and focus bands while a lane is focused. */
  emitMeters(): void {
    this.emit({
      type: 'engine.meters',
      seq: ++this.seq,
      lanes: this.lanes.map((l) => [l.lane_id, 0, 0, 0, 0] as [number, number, number, number, number]),
      master: [0, 0, 0, 0],
      bands: new Array(64).fill(0),
      ...(this.focus !== null ? { focus: { lane_id: this.focus, bands: new Array(64).fill(0) } } : {}),
    });
  }

  private latency(): number {
    return this.opts.latencyNs ?? SIM_LATENCY_NS;
  }

  private emit(m: EngineMessage): void {
    fanOut(this.listeners, m);
  }

  /** An anchor on each change and every 250 ms while playing, never two stopped ones in a row. */
  private publish(): void {
    const rate = this.transport === 'playing' ? 1 : 0;
    if (rate === 0 && this.lastRate === 0) return;
    this.lastRate = rate;
    this.emit({
      type: 'engine.anchor',
      pos_samples: roundHalfAwayFromZero(this.position()),
      host_ns: this.now() * 1e6,
      latency_ns: this.latency(),
      rate,
      seq: ++this.seq,
    });
  }

  private tick(): void {
    if (this.transport !== 'playing') return;
    if (this.stopSample !== null && this.position() >= this.stopSample) {
      const at = this.stopSample;
      this.stopSample = null;
      this.move('stopped', at);
      return;
    }
    this.publish();
  }

  private startTicks(): void {
    if (this.timer !== null) return;
    this.timer = (this.opts.setInterval ?? setInterval)(() => this.tick(), SIM_ANCHOR_EVERY_MS);
  }

  private stopTicks(): void {
    if (this.timer === null) return;
    (this.opts.clearInterval ?? ((t) => clearInterval(t as ReturnType<typeof setInterval>)))(this.timer);
    this.timer = null;
  }
}
