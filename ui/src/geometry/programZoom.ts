// Program zoom: each cut's zoom ramp as a span of samples, sent with the wall layout, and the
// lookup of the program scale at a time, the same the wall computes.
import { cutSampleSpan, frameHolding, SAMPLE_RATE } from '../lib/frames';
import { roundHalfAwayFromZero } from '../lib/round';
import { sequenceRate, type WireCut } from './reframeWire';

export interface ProgramZoomSpan {
  start_sample: number;
  end_sample: number;
  device_id: string;
  start_scale: number;
  end_scale: number;
  frame_rate: number;
}

/** The scales a cut's zoom choice ramps between. */
export function zoomScales(zoom: WireCut['zoom']): [number, number] {
  const amount = typeof zoom?.amount === 'number' && Number.isFinite(zoom.amount) ? zoom.amount : 0;
  if (!zoom || amount <= 0) return [1, 1];
  if (zoom.dir === 'in') return [1, 1 + amount / 100];
  if (zoom.dir === 'out') return [1 + amount / 100, 1];
  return [1, 1];
}

export function programZoomSpans(cuts: readonly WireCut[], endSec: number, frameRate?: number): ProgramZoomSpan[] {
  const rate = sequenceRate(frameRate);
  const out: ProgramZoomSpan[] = [];
  cuts.forEach((cut, i) => {
    const { start, end } = cutSampleSpan(cuts, i, endSec, rate);
    if (end <= start) return;
    const [start_scale, end_scale] = zoomScales(cut.zoom);
    out.push({ start_sample: start, end_sample: end, device_id: cut.device_id, start_scale, end_scale, frame_rate: rate });
  });
  return out;
}

const ok = (v: number) => Number.isFinite(v) && v > 0;

/**
 * The program camera and its zoom at t seconds; with `device`, that camera's zoom (its last span
 * starting at or before the frame, else its first; 1 when it has none).
 */
export function programZoomAt(spans: readonly ProgramZoomSpan[], t: number, device?: string): { device_id: string | null; scale: number } {
  if (!spans.length) return { device_id: device ?? null, scale: 1 };
  const rate = sequenceRate(spans[0].frame_rate);
  const frame = (s: number) => roundHalfAwayFromZero((rate * s) / SAMPLE_RATE);
  const f = frameHolding(t, rate);
  let span: ProgramZoomSpan | undefined;
  if (device === undefined) {
    span = spans.find((s) => frame(s.start_sample) <= f && f < frame(s.end_sample));
    span ??= f < frame(spans[0].start_sample) ? spans[0] : spans[spans.length - 1];
  } else {
    const mine = spans.filter((s) => s.device_id === device);
    if (!mine.length) return { device_id: device, scale: 1 };
    span = [...mine].reverse().find((s) => frame(s.start_sample) <= f) ?? mine[0];
  }
  const s0 = frame(span.start_sample);
  const s1 = frame(span.end_sample);
  const { start_scale: a, end_scale: b } = span;
  if (s1 <= s0 || !ok(a) || !ok(b)) return { device_id: span.device_id, scale: 1 };
  const at = Math.min(Math.max(f, s0), s1 - 1);
  return { device_id: span.device_id, scale: a + ((b - a) * (at - s0)) / (s1 - s0) };
}
