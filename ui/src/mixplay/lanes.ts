// Joining the engine's load report to the timeline's lanes: which lanes each mix device plays.
import { BED_DEVICE_KEY, BED_LANE_ID, type LoadReport } from '../engine/types';

export interface TimelineLane {
  lane_id?: number;
  device_id: string;
  mix_device_id?: string | null;
  kind?: string;
  clips?: unknown[];
}

export interface Timeline {
  sample_rate?: number;
  revision?: number;
  lanes?: TimelineLane[];
  skipped?: unknown[];
  bed_lane?: { tiles?: { path?: string }[] } | null;
  lane0_samples?: number;
  [k: string]: unknown;
}

export interface LaneMap {
  /** mix device id → lane ids (several audio lanes may mix as one device) */
  lanes: Map<string, number[]>;
  /** lane id → mix device id */
  devices: Map<number, string>;
  excluded: number;
}

/**
 * Report lanes joined to timeline lanes by device id; the key is the lane's mix device when it
 * has one. A video lane never takes the place of an audio lane's entry; the bed lane is the
 * crowd bus.
 */
export function laneMap(report: LoadReport, timeline: Timeline): LaneMap {
  const byDevice = new Map<string, TimelineLane[]>();
  for (const l of timeline.lanes ?? []) {
    const list = byDevice.get(l.device_id) ?? [];
    list.push(l);
    byDevice.set(l.device_id, list);
  }
  const lanes = new Map<string, number[]>();
  const video = new Map<string, number[]>();
  const devices = new Map<number, string>();
  for (const r of report.lanes) {
    if (r.lane_id === BED_LANE_ID) {
      lanes.set(BED_DEVICE_KEY, [BED_LANE_ID]);
      devices.set(BED_LANE_ID, BED_DEVICE_KEY);
      continue;
    }
    const tl = byDevice.get(r.device_id) ?? [];
    const match = tl.find((l) => l.lane_id === r.lane_id) ?? tl[0];
    const key = match?.mix_device_id || r.device_id;
    const isVideo = match?.kind === 'video';
    const target = isVideo ? video : lanes;
    target.set(key, [...(target.get(key) ?? []), r.lane_id]);
    devices.set(r.lane_id, key);
  }
  for (const [k, ids] of video) if (!lanes.has(k)) lanes.set(k, ids);
  return { lanes, devices, excluded: Array.isArray(timeline.skipped) ? timeline.skipped.length : 0 };
}

const LANE_ORDER = ['failed', 'io', 'volume', 'permission', 'missing', 'starved', 'growing'];

/** The worst of several lanes' states (stalled first), else the first. */
export function worstLaneState(states: string[]): string | undefined {
  for (const s of LANE_ORDER) if (states.includes(s)) return s;
  return states[0];
}
