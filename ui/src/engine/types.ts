// Engine messages and reports as the desktop program's audio engine sends them.

export const SAMPLE_RATE = 48_000;
/** The crowd bed lane's id: 2^32 − 1. */
export const BED_LANE_ID = 4_294_967_295;
export const BED_DEVICE_KEY = '__crowd_bed__';

export interface EngineAnchor {
  type?: 'engine.anchor';
  pos_samples: number;
  host_ns: number;
  latency_ns: number;
  rate: number;
  seq: number;
  position_epoch?: number;
  position_kind?: 'audible' | 'editorial';
  position_floor_samples?: number;
}

export type LaneTuple = [number, number, number, number, number];

export interface EngineMeters {
  type: 'engine.meters';
  seq: number;
  fft_seq?: number;
  lanes: LaneTuple[];
  master: [number, number, number, number];
  bands?: number[];
  focus?: { lane_id: number; bands: number[] } | null;
}

export interface EngineErrorMessage {
  type: 'engine.error';
  code: string;
  message: string;
  fatal: boolean;
}

export type EngineMessage =
  | (EngineAnchor & { type: 'engine.anchor' })
  | EngineMeters
  | EngineErrorMessage
  | { type: 'engine.health'; health: string }
  | { type: 'engine.lane' | 'engine.underrun'; [k: string]: unknown };

export interface LaneReport {
  lane_id: number;
  device_id: string;
  state: string;
  avail_samples: number;
  xruns: number;
  error: string | null;
}

export interface LoadReport {
  generation: string;
  lanes: LaneReport[];
  swapped: number[];
  reopened: number[];
}

export interface LocateReport {
  took_ms: number;
  starved: unknown[];
  [k: string]: unknown;
}

export interface EngineSnapshot {
  transport: string;
  pos_samples: number;
  generation: string;
  lanes: unknown[];
  latency_ns: number;
  device_sr: number;
  buffer_frames: number;
  health: string;
}

export interface EngineStats {
  callbacks: number;
  xrun_total: number;
  stall_total: number;
  max_frames: number;
  interval_hist: number[];
  last_play_latency_ns: number;
  last_param_latency_ns: number;
  nudges: number;
  seeks_in_render: number;
  grains: number;
  realigns: number;
  nonfinite: number;
  parked: number;
}

export interface ChannelParams {
  enabled: boolean;
  mute: boolean;
  solo: boolean;
  gain_db: number;
  trim_db?: number;
  limiter_db?: number | null;
  pan?: number;
  fold_mono?: boolean;
  eq: unknown;
}

export interface MasterParams {
  bed_bus_gain_db: number;
  bed_bus_solo: boolean;
}

/** Fills the channel parameters' defaults. */
export function channelParams(p: ChannelParams): Required<ChannelParams> {
  return { trim_db: 0, limiter_db: null, pan: 0, fold_mono: false, ...p } as Required<ChannelParams>;
}

export type EngineListener = (m: EngineMessage) => void;

/** What every player uses of the engine, native or simulated. */
export interface EngineBridge {
  readonly available: boolean;
  init(): Promise<boolean>;
  loadTimeline(timeline: unknown): Promise<LoadReport>;
  play(): Promise<void>;
  pause(): Promise<void>;
  locate(samples: number): Promise<LocateReport>;
  seek(samples: number): Promise<void>;
  scrub(samples: number): Promise<void>;
  stopAt(samples: number): Promise<void>;
  setChannel(lane: number, params: ChannelParams): Promise<void>;
  setMaster(params: MasterParams): Promise<void>;
  setLowLatency(enabled: boolean): Promise<void>;
  setMeterFocus(lane: number | null): Promise<void>;
  clockProbe(): Promise<{ host_ns: number; seq: number }>;
  state(): Promise<EngineSnapshot>;
  stats(): Promise<EngineStats>;
  shutdown(): Promise<void>;
  subscribe(listener: EngineListener): () => void;
}

export const EMPTY_LOAD: LoadReport = Object.freeze({ generation: '', lanes: [], swapped: [], reopened: [] }) as LoadReport;
export const STOPPED_SNAPSHOT: EngineSnapshot = Object.freeze({
  transport: 'stopped',
  pos_samples: 0,
  generation: '',
  lanes: [],
  latency_ns: 0,
  device_sr: 0,
  buffer_frames: 0,
  health: 'ok',
});
export const ZERO_STATS: EngineStats = Object.freeze({
  callbacks: 0,
  xrun_total: 0,
  stall_total: 0,
  max_frames: 0,
  interval_hist: [],
  last_play_latency_ns: 0,
  last_param_latency_ns: 0,
  nudges: 0,
  seeks_in_render: 0,
  grains: 0,
  realigns: 0,
  nonfinite: 0,
  parked: 0,
});

/** Hands a message to every listener; one listener's exception stays its own. */
export function fanOut(listeners: Iterable<EngineListener>, m: EngineMessage): void {
  for (const l of [...listeners]) {
    try {
      l(m);
    } catch {
      // swallowed: the other listeners still hear the message
    }
  }
}
