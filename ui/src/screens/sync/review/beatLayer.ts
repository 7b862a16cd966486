// The beat layer over the review's lanes: a grid's beats, downbeats, block ticks, weak regions
// and drops in session time (the reference's grid shifted by its clip's start, the clip's by its
// offset), thinned by how many pixels the view gives them, and the tempo at the playhead.
import { blockTicks, shadedRegions, type TempoEntry } from '../../../waveform/tempoLane';
import type { ViewWindow } from './viewWindow';

export interface BeatGrid {
  beats?: number[];
  downbeats?: number[];
  tempo_curve?: TempoEntry[];
  regions?: { start: number; end: number; state?: string }[];
  blocks?: { bars16?: number[]; bars32?: number[] };
  drops?: (number | { t?: number; time?: number })[];
  confidence?: number;
}

export const MIN_BLOCK_PX = 6;
export const MIN_DOWNBEAT_PX = 4;
export const MAX_BEATS = 40;
export const THIN_OPACITY = 0.4;
export const WEAK_CONFIDENCE = 0.3;
export const WEAK_OPACITY = 0.3;

export interface BeatMark {
  t: number;
  down: boolean;
}

export interface LayerMarks {
  beats: BeatMark[];
  /** opacity of the beats: 0.4 when only downbeats show */
  beatOpacity: number;
  blocks: number[];
  regions: { start: number; end: number }[];
  drops: number[];
  /** opacity of the whole layer: 0.3 for a weak clip grid */
  opacity: number;
  weak: boolean;
}

const nums = (v: unknown): number[] => (Array.isArray(v) ? v.map(Number).filter(Number.isFinite) : []);

/** Times of the grid's drops, whatever form each takes. */
export const dropTimes = (g: BeatGrid): number[] =>
  (g.drops ?? []).map((d) => (typeof d === 'number' ? d : Number(d?.t ?? d?.time))).filter(Number.isFinite);

/** The median gap between consecutive times; Infinity with fewer than two. */
function medianGap(ts: number[]): number {
  const gaps: number[] = [];
  for (let i = 1; i < ts.length; i++) if (ts[i] > ts[i - 1]) gaps.push(ts[i] - ts[i - 1]);
  if (!gaps.length) return Infinity;
  gaps.sort((a, b) => a - b);
  return gaps[Math.floor(gaps.length / 2)];
}

/**
 * What the layer draws of one grid over the window `win` of `widthPx` pixels. Beats sit on the
 * frame grid; blocks hide under 6 px per block, all beats under 4 px per downbeat, and with more
 * than 40 beats in view only the downbeats show, at 0.4 opacity. `clip` marks the reviewed
 * clip's own grid: below 0.3 confidence it is drawn at 0.3 opacity and called weak.
 */
export function layerMarks(grid: BeatGrid, shift: number, fps: number, win: ViewWindow, widthPx: number, clip = false): LayerMarks {
  const end = win.start + win.span;
  const pxPerSec = widthPx / win.span;
  const inView = (t: number) => t >= win.start && t <= end;
  const frame = (t: number) => Math.round(t * fps) / fps;
  const downs = nums(grid.downbeats).map((t) => t + shift);
  const downSet = new Set(nums(grid.downbeats).map((t) => frame(t + shift)));
  let beats: BeatMark[] = [];
  let beatOpacity = 1;
  if (medianGap(downs) * pxPerSec >= MIN_DOWNBEAT_PX) {
    beats = nums(grid.beats)
      .map((t) => frame(t + shift))
      .filter(inView)
      .map((t) => ({ t, down: downSet.has(t) }));
    if (beats.length > MAX_BEATS) {
      beats = beats.filter((b) => b.down);
      beatOpacity = THIN_OPACITY;
    }
  }
  const blockList = blockTicks(grid.blocks).map((t) => t + shift);
  const blocks = medianGap(blockList) * pxPerSec >= MIN_BLOCK_PX ? blockList.filter(inView).map(frame) : [];
  const regions = shadedRegions(grid.regions)
    .map((r) => ({ start: r.start + shift, end: r.end + shift }))
    .filter((r) => r.end >= win.start && r.start <= end);
  const weak = clip && typeof grid.confidence === 'number' && grid.confidence < WEAK_CONFIDENCE;
  return {
    beats,
    beatOpacity,
    blocks,
    regions,
    drops: dropTimes(grid).map((t) => frame(t + shift)).filter(inView),
    opacity: weak ? WEAK_OPACITY : 1,
    weak,
  };
}

/** The pill's tempo: the last tempo entry starting at or before `t` (grid time), "<bpm.1> BPM". */
export function bpmText(curve: readonly TempoEntry[] | undefined, t: number): string | null {
  let best: TempoEntry | null = null;
  for (const e of curve ?? []) if (Number.isFinite(e.bpm) && e.t <= t && (!best || e.t >= best.t)) best = e;
  return best ? `${best.bpm.toFixed(1)} BPM` : null;
}
