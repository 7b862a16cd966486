// Telling the backend which part of the session is about to be heard: the pure planner that
// lists the lanes not yet ready in the next 30 s, and the per-project queue of requests.
import { engineListen, type Reply } from '../api/client';
import { BED_DEVICE_KEY, SAMPLE_RATE } from '../engine/types';
import type { Timeline } from './lanes';

export const LISTEN_WINDOW_S = 30;
export const LISTEN_REFRESH_MS = 10_000;

export interface ListenChannel {
  enabled?: boolean;
  mute?: boolean;
  solo?: boolean;
}

interface Clip {
  path?: string;
  start_sample?: number;
  length_samples?: number;
  state?: string;
  frames_written?: number | null;
}

/** Enabled, unmuted devices; only the soloed ones when a channel or the crowd bus is soloed. */
export function audibleDevices(channels: Record<string, ListenChannel>, crowdSolo: boolean): string[] {
  const on = Object.entries(channels).filter(([, c]) => c.enabled && !c.mute);
  const anySolo = crowdSolo || Object.values(channels).some((c) => c.solo);
  return on.filter(([, c]) => !anySolo || c.solo).map(([d]) => d);
}

export interface ListenEntry {
  device: string;
  file: string;
  start_sample: number;
  state: string;
}

export interface ListenPlan {
  entries: ListenEntry[];
  /** null when an entry is still growing: the backend's answer cannot settle it */
  key: string | null;
}

/** Clips of the audible devices' audio lanes inside [pos, pos + 30 s] that are not ready. */
export function planListen(timeline: Timeline, generation: string, audible: string[], posSamples: number): ListenPlan {
  const want = new Set(audible);
  const end = posSamples + LISTEN_WINDOW_S * SAMPLE_RATE;
  const entries: ListenEntry[] = [];
  for (const lane of timeline.lanes ?? []) {
    if (lane.kind === 'video' || lane.device_id === BED_DEVICE_KEY) continue;
    if (!want.has(lane.device_id) && !(lane.mix_device_id && want.has(lane.mix_device_id))) continue;
    for (const c of (lane.clips ?? []) as Clip[]) {
      const start = c.start_sample ?? 0;
      const len = c.length_samples ?? 0;
      if (start >= end || start + len <= posSamples) continue;
      const state = c.state ?? '';
      if (state === 'ready' || state === 'failed') continue;
      if (state === 'growing' && !(c.path ?? '').includes('/listen/')) {
        const needUntil = Math.min(end, start + len) - start;
        if ((c.frames_written ?? 0) >= needUntil) continue;
      }
      entries.push({ device: lane.mix_device_id || lane.device_id, file: c.path ?? '', start_sample: start, state });
    }
  }
  const key = entries.some((e) => e.state === 'growing') ? null : JSON.stringify([generation, entries]);
  return { entries, key };
}

export interface ListenBody {
  position_samples: number;
  audible_lanes: string[];
  generation: string | null;
  playing: boolean;
  sequence: number;
}

interface Waiting {
  body: Omit<ListenBody, 'sequence'>;
  key: string | null;
}

export interface ListenQueueDeps {
  send(project: string, body: ListenBody): Promise<Reply>;
  wallMs(): number;
  /** the answer asks for a fresh timeline */
  onReload(): void;
}

/**
 * One request in flight per project; a newer one waits and replaces the waiting one, and a
 * waiting release gives way to a real request. A release is only sent after a request with
 * audible lanes.
 */
export class ListenQueue {
  private inFlight = false;
  private waiting: Waiting | null = null;
  private seq = 0;
  settledKey: string | null = null;
  private requested = false;
  lastPosition = 0;

  constructor(
    private project: string,
    private deps: ListenQueueDeps = { send: (p, b) => engineListen(p, b) as Promise<Reply>, wallMs: () => Date.now(), onReload: () => {} },
  ) {}

  /** Plans a request from a plan: an empty one or an already settled one releases instead. */
  request(plan: ListenPlan, generation: string, position: number, playing: boolean): void {
    this.lastPosition = position;
    if (plan.entries.length === 0 || (plan.key !== null && plan.key === this.settledKey)) {
      this.release();
      return;
    }
    const lanes = [...new Set(plan.entries.map((e) => e.device))];
    this.enqueue({ body: { position_samples: position, audible_lanes: lanes, generation, playing }, key: plan.key });
  }

  /** Gives the backend's preparation back: once after each run of requests with audible lanes. */
  release(): void {
    if (!this.requested) return;
    this.requested = false;
    const w: Waiting = { body: { position_samples: this.lastPosition, audible_lanes: [], generation: null, playing: false }, key: null };
    this.enqueue(w);
  }

  private enqueue(w: Waiting): void {
    if (w.body.audible_lanes.length > 0) this.requested = true;
    if (this.inFlight) {
      this.waiting = w;
      return;
    }
    this.fire(w);
  }

  private fire(w: Waiting): void {
    this.inFlight = true;
    this.seq = Math.max(this.seq + 1, this.deps.wallMs() * 1000);
    const released = w.body.audible_lanes.length === 0;
    this.deps
      .send(this.project, { ...w.body, sequence: this.seq })
      .then(
        (r) => {
          if (r?.accepted && r?.moved === 0 && w.key !== null) this.settledKey = w.key;
          if (released) this.settledKey = null;
          if (r?.reload) this.deps.onReload();
        },
        () => {},
      )
      .finally(() => {
        this.inFlight = false;
        const next = this.waiting;
        this.waiting = null;
        if (next) this.fire(next);
      });
  }
}
