// The reframe wire the wall installs (`video_set_reframe`): every camera's standing reframe,
// the reframes of the cuts that carry their own, and the one being edited; and the lookups the
// fallback grid uses to show the same ask the wall would.
import { cutSampleSpan, SAMPLE_RATE } from '../lib/frames';
import { roundHalfAwayFromZero } from '../lib/round';
import { clampAsk, FRAME_ASPECT, type ReframeAsk } from './reframe';

/** How long after its end a cut's reframe still holds when nothing else covers the time. */
export const HOLD_SAMPLES = 12_000;

export interface CutReframe {
  device_id?: unknown;
  scale?: unknown;
  x?: unknown;
  y?: unknown;
  rotation?: unknown;
}

export interface ZoomChoice {
  dir?: unknown;
  amount?: unknown;
}

/** A cut of the cuts document as these wires read it. */
export interface WireCut {
  t_start_sec: number;
  device_id: string;
  reframe?: CutReframe | null;
  zoom?: ZoomChoice | null;
}

export interface ReframeSpan {
  start_sample: number;
  end_sample: number;
  hold_sample: number;
  device_id: string;
  ask: ReframeAsk;
}

export interface ReframeLive {
  device_id: string;
  start_sample: number | null;
  end_sample: number | null;
  ask: ReframeAsk;
}

export interface ReframeWire {
  frame_aspect: number;
  cameras: Record<string, ReframeAsk>;
  cuts: ReframeSpan[];
  live: ReframeLive | null;
  bypass: boolean;
}

export interface WireInput {
  cuts: readonly WireCut[];
  /** the document's camera reframes */
  cameras: Readonly<Record<string, Partial<ReframeAsk> | null | undefined>>;
  /** the end of the sequence's scope, seconds */
  endSec: number;
  /** the sequence's frame rate (25 when unknown) */
  frameRate?: number;
  live?: ReframeLive | null;
  bypass?: boolean;
}

const KEYS = ['scale', 'x', 'y', 'rotation'] as const;
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function sequenceRate(r: unknown): number {
  return finite(r) && r > 0 ? r : 25;
}

/** A cut's own reframe: for its own camera and with at least one numeric field. */
function ownReframe(cut: WireCut): CutReframe | null {
  const r = cut.reframe;
  if (!r || typeof r !== 'object' || r.device_id !== cut.device_id) return null;
  return KEYS.some((k) => finite(r[k])) ? r : null;
}

export function buildReframeWire(input: WireInput): ReframeWire {
  const rate = sequenceRate(input.frameRate);
  const cameras: Record<string, ReframeAsk> = {};
  for (const [id, ask] of Object.entries(input.cameras)) if (ask) cameras[id] = clampAsk(ask);
  const spans = input.cuts.map((_, i) => cutSampleSpan(input.cuts, i, input.endSec, rate));
  const cuts: ReframeSpan[] = [];
  input.cuts.forEach((cut, i) => {
    const own = ownReframe(cut);
    const { start, end } = spans[i];
    if (!own || end <= start) return;
    let hold = end + HOLD_SAMPLES;
    const next = input.cuts.findIndex((c, j) => j > i && c.device_id === cut.device_id);
    if (next >= 0) hold = Math.min(hold, spans[next].start);
    const base = input.cameras[cut.device_id] ?? {};
    const ask = clampAsk({ ...base, ...Object.fromEntries(KEYS.filter((k) => finite(own[k])).map((k) => [k, own[k]])) });
    cuts.push({ start_sample: start, end_sample: end, hold_sample: hold, device_id: cut.device_id, ask });
  });
  const live = input.live ? { ...input.live, ask: clampAsk(input.live.ask) } : null;
  return { frame_aspect: FRAME_ASPECT, cameras, cuts, live, bypass: !!input.bypass };
}

const openRange = (l: ReframeLive) => l.start_sample === null || l.end_sample === null;

/** The ask the program shows for a camera at t seconds (null: bypassed or none). */
export function askAt(wire: ReframeWire, t: number, device: string): ReframeAsk | null {
  if (wire.bypass) return null;
  const pos = roundHalfAwayFromZero(t * SAMPLE_RATE);
  const l = wire.live;
  if (l && l.device_id === device && (openRange(l) || (l.start_sample! <= pos && pos < l.end_sample!))) return l.ask;
  const mine = wire.cuts.filter((c) => c.device_id === device);
  const covering = mine.find((c) => c.start_sample <= pos && pos < c.end_sample);
  if (covering) return covering.ask;
  const holding = mine.find((c) => c.end_sample <= pos && pos < c.hold_sample);
  if (holding) return holding.ask;
  return wire.cameras[device] ?? null;
}

/** The ask a wall cell shows for a camera: an open live edit, else its standing reframe. */
export function wallAsk(wire: ReframeWire, device: string): ReframeAsk | null {
  if (wire.bypass) return null;
  const l = wire.live;
  if (l && l.device_id === device && openRange(l)) return l.ask;
  return wire.cameras[device] ?? null;
}
