// Test doubles of the engine shared by the players' unit tests.
import type { EngineBridge, EngineListener, EngineMessage, LoadReport } from '../engine/types';

/** A recording engine bridge: every command as [name, args]; rejections scripted by name. */
export function recordingBridge(report?: (t: unknown) => LoadReport) {
  const calls: [string, unknown][] = [];
  const reject = new Map<string, string>();
  const listeners = new Set<EngineListener>();
  const rec = <T>(name: string, args: unknown, value?: T): Promise<T> => {
    calls.push([name, args]);
    const r = reject.get(name);
    return r ? Promise.reject(new Error(r)) : Promise.resolve(value as T);
  };
  const bridge: EngineBridge = {
    available: true,
    init: async () => true,
    loadTimeline: (t) => rec('engine_load_timeline', t, report ? report(t) : defaultReport()),
    play: () => rec('engine_play', {}),
    pause: () => rec('engine_pause', {}),
    locate: (s) => rec('engine_locate', { samples: s }, { took_ms: 1, starved: [] }),
    seek: (s) => rec('engine_seek', { samples: s }),
    scrub: (s) => rec('engine_scrub', { samples: s }),
    stopAt: (s) => rec('engine_stop_at', { samples: s }),
    setChannel: (lane, params) => rec('engine_set_channel', { lane_id: lane, params }),
    setMaster: (params) => rec('engine_set_master', { params }),
    setLowLatency: (e) => rec('engine_set_low_latency', { enabled: e }),
    setMeterFocus: (l) => rec('engine_set_meter_focus', { lane_id: l }),
    clockProbe: async () => ({ host_ns: 0, seq: 0 }),
    state: async () => ({}) as never,
    stats: async () => ({}) as never,
    shutdown: async () => {},
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return {
    bridge,
    calls,
    reject,
    names: () => calls.map((c) => c[0]),
    count: (n: string) => calls.filter((c) => c[0] === n).length,
    emit: (m: EngineMessage) => listeners.forEach((l) => l(m)),
  };
}

export const defaultReport = (): LoadReport => ({
  generation: 'g1',
  lanes: [
    { lane_id: 1, device_id: 'desk', state: 'ready', avail_samples: 0, xruns: 0, error: null },
    { lane_id: 2, device_id: 'cam', state: 'ready', avail_samples: 0, xruns: 0, error: null },
  ],
  swapped: [],
  reopened: [],
});

