// The engine bridge of the desktop program: each operation is one engine command. Outside the
// desktop program every operation answers its default without invoking anything.
import { Channel, invoke, isDesktop } from '../desktop/bridge';
import {
  EMPTY_LOAD,
  STOPPED_SNAPSHOT,
  ZERO_STATS,
  type ChannelParams,
  type EngineBridge,
  fanOut,
  type EngineListener,
  type EngineMessage,
  type EngineSnapshot,
  type EngineStats,
  type LoadReport,
  type LocateReport,
  type MasterParams,
} from './types';

export interface Invoker {
  desktop(): boolean;
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  channel(): { onmessage: (m: unknown) => void };
}

const pageInvoker: Invoker = {
  desktop: isDesktop,
  invoke: (cmd, args) => invoke(cmd, args),
  channel: () => new Channel(),
};

export class NativeBridge implements EngineBridge {
  available = false;
  private probe: Promise<boolean> | null = null;
  private listeners = new Set<EngineListener>();
  private channel: { onmessage: (m: unknown) => void } | null = null;

  constructor(private host: Invoker = pageInvoker) {}

  /** Invokes the command inside the desktop program; elsewhere answers the default. */
  private call<T>(cmd: string, args: Record<string, unknown>, fallback: T): Promise<T> {
    if (!this.host.desktop()) return Promise.resolve(fallback);
    return this.host.invoke<T>(cmd, args);
  }

  /** One shared probe: available only when the engine answers exactly true. */
  init(): Promise<boolean> {
    this.probe ??= this.call<unknown>('engine_available', {}, false).then(
      (r) => (this.available = r === true),
      () => (this.available = false),
    );
    return this.probe;
  }

  loadTimeline(timeline: unknown): Promise<LoadReport> {
    return this.call('engine_load_timeline', { json: JSON.stringify(timeline) }, { ...EMPTY_LOAD, lanes: [], swapped: [], reopened: [] });
  }
  play(): Promise<void> {
    return this.call('engine_play', {}, undefined);
  }
  pause(): Promise<void> {
    return this.call('engine_pause', {}, undefined);
  }
  locate(samples: number): Promise<LocateReport> {
    return this.call('engine_locate', { samples }, { took_ms: 0, starved: [] });
  }
  seek(samples: number): Promise<void> {
    return this.call('engine_seek', { samples }, undefined);
  }
  scrub(samples: number): Promise<void> {
    return this.call('engine_scrub', { samples }, undefined);
  }
  stopAt(samples: number): Promise<void> {
    return this.call('engine_stop_at', { samples }, undefined);
  }
  setChannel(lane: number, params: ChannelParams): Promise<void> {
    return this.call('engine_set_channel', { lane_id: lane, params }, undefined);
  }
  setMaster(params: MasterParams): Promise<void> {
    return this.call('engine_set_master', { params }, undefined);
  }
  setLowLatency(enabled: boolean): Promise<void> {
    return this.call('engine_set_low_latency', { enabled }, undefined);
  }
  setMeterFocus(lane: number | null): Promise<void> {
    return this.call('engine_set_meter_focus', { lane_id: lane }, undefined);
  }
  clockProbe(): Promise<{ host_ns: number; seq: number }> {
    return this.call('engine_clock_probe', {}, { host_ns: 0, seq: 0 });
  }
  state(): Promise<EngineSnapshot> {
    return this.call('engine_state', {}, { ...STOPPED_SNAPSHOT, lanes: [] });
  }
  stats(): Promise<EngineStats> {
    return this.call('engine_stats', {}, { ...ZERO_STATS, interval_hist: [] });
  }
  shutdown(): Promise<void> {
    return this.call('engine_shutdown', {}, undefined);
  }

  /**
   * The first listener opens the one engine channel; every message goes to every listener (a
   * listener's exception is its own). A refused subscription drops the channel and tells every
   * listener with a non-fatal "engine_subscribe" error.
   */
  subscribe(listener: EngineListener): () => void {
    this.listeners.add(listener);
    if (this.host.desktop() && !this.channel) {
      const ch = this.host.channel();
      ch.onmessage = (m) => this.fanOut(m as EngineMessage);
      this.channel = ch;
      this.host.invoke('engine_subscribe', { channel: ch }).catch((e: unknown) => {
        if (this.channel === ch) this.channel = null;
        this.fanOut({
          type: 'engine.error',
          code: 'engine_subscribe',
          message: e instanceof Error ? e.message : String(e),
          fatal: false,
        });
      });
    }
    return () => {
      this.listeners.delete(listener);
    };
  }

  private fanOut(m: EngineMessage): void {
    fanOut(this.listeners, m);
  }
}

/** One timeline load per (project, bridge) at a time: a second request gets the pending one. */
const pendingLoads = new WeakMap<EngineBridge, Map<string, Promise<LoadReport>>>();

export function loadTimelineOnce(bridge: EngineBridge, project: string, timeline: () => Promise<unknown> | unknown): Promise<LoadReport> {
  let byProject = pendingLoads.get(bridge);
  if (!byProject) pendingLoads.set(bridge, (byProject = new Map()));
  const pending = byProject.get(project);
  if (pending) return pending;
  const run = Promise.resolve()
    .then(timeline)
    .then((t) => bridge.loadTimeline(t))
    .finally(() => byProject!.delete(project));
  byProject.set(project, run);
  return run;
}
