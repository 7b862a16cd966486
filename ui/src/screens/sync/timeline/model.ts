// The timeline's model: lanes, blocks, pile, ghosts and header figures from the document, the
// run state and the opening reads. Pure; the view memoises it.
import { formatTime } from '../../../lib/format';
import type { Result } from '../run/liveResults';
import { displayOffset, referenceSource, setEnd as setEndOf, type AudioSource } from './derive';
import { clockOff, ghostsOf, type Estimate, type Ghost, CLOCK_OFF_NOTE, CLOCK_OFF_TIP } from './ghosts';
import { LEGEND, legendKey, severity } from './legend';
import { filterLive } from './liveFilter';
import { anchorsOf, inPile } from './outOfSet';
import { parkCamera } from './parking';
import { clipTooltip } from './tooltips';
import { pile as pileOf } from './geometry';

export interface Camera {
  device_id: string;
  name?: string;
  order?: number;
  camera_model?: string;
  clip_count?: number;
  frame_rate?: number;
}

export interface BlockModel {
  result: Result;
  start: number;
  /** null: no duration (drawn as a pin) */
  end: number | null;
  inPile: boolean;
  legend: string | null;
  tooltip: string;
  live: boolean;
}

export interface LaneModel {
  id: string;
  kind: 'camera' | 'audio';
  badge: string;
  name: string;
  sub: string;
  tag: string | null;
  blocks: BlockModel[];
  ghosts: Ghost[];
  note: { text: string; tip: string } | null;
  worst: number;
  /** audio: the whole source as one bar, or "Duration pending" */
  sourceBar: { start: number; end: number } | null;
  durationPending: boolean;
  reference: boolean;
  master: boolean;
}

export interface TimelineModel {
  fps: number;
  setEnd: number;
  pileWidth: number;
  slot: number;
  T: number;
  lanes: LaneModel[];
  counts: { key: string; label: string; n: number }[];
  bySound: number;
  cams: number;
  clips: number;
  reference: boolean;
}

export interface ModelInput {
  doc: Record<string, any>;
  fps: number;
  results: readonly Result[];
  live: boolean;
  provisional: boolean;
  durations: Readonly<Record<string, number>>;
  clipNames: Readonly<Record<string, { name: string; duration_seconds?: number | null }[]>>;
  estimates: Readonly<Record<string, Estimate[]>>;
  running: boolean;
  totalClips: number;
  bias: Readonly<Record<string, number>>;
  /** set end and pile count of the last non-provisional drawing */
  frozen: { setEnd: number; pileCount: number } | null;
  shownEnd: number;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);
const dur = (r: Result): number | null => (typeof r.duration_seconds === 'number' && r.duration_seconds > 0 ? r.duration_seconds : null);

export function buildModel(m: ModelInput): TimelineModel & { shownEnd: number; pileCount: number } {
  const doc = m.doc;
  const sd = doc.sync_data ?? {};
  const cameras: Camera[] = (Array.isArray(doc.cameras) ? doc.cameras : []).slice().sort((a: Camera, b: Camera) => (b.order ?? 0) - (a.order ?? 0));
  const sources: AudioSource[] = Array.isArray(doc.audio_sources) ? doc.audio_sources : [];
  const master: string | null = sd.corvane_master ?? null;
  const offsets: Record<string, number> = sd.offsets ?? {};
  const D0 = setEndOf(sources, master, m.durations, offsets, m.fps);
  const D = m.provisional && m.frozen ? m.frozen.setEnd : D0;
  // the live filter during provisional snapshots
  let results = m.results;
  let shownEnd = m.shownEnd;
  if (m.live && m.provisional) {
    const f = filterLive(results, D, m.shownEnd, m.fps);
    results = f.shown;
    shownEnd = f.shownEnd;
  }
  const liveIds = new Set(m.live && m.provisional ? results.map((r) => r.clip_id) : []);
  const byDevice = new Map<string, Result[]>();
  for (const r of results) {
    const list = byDevice.get(r.device_id) ?? [];
    list.push(r);
    byDevice.set(r.device_id, list);
  }
  // parking and the pile, per camera
  const blocksOf = new Map<string, BlockModel[]>();
  let pileCount = 0;
  const counts = new Map<string, number>();
  let bySound = 0;
  for (const [device, list] of byDevice) {
    const parked = parkCamera(list, m.fps, liveIds);
    const shown = list.map((r) => parked.changed.get(r.clip_id) ?? r);
    const anchors = anchorsOf(shown);
    const blocks = shown.map((r): BlockModel => {
      const pileIt = inPile(r, D, anchors, liveIds.has(r.clip_id));
      const start = displayOffset(r);
      const d = parked.shownDuration.get(r.clip_id) ?? dur(r);
      const legend = legendKey(r, pileIt);
      if (legend) counts.set(legend, (counts.get(legend) ?? 0) + 1);
      else bySound++;
      return { result: r, start, end: d === null ? null : start + d, inPile: pileIt, legend, tooltip: clipTooltip(r, pileIt, m.fps), live: liveIds.has(r.clip_id) };
    });
    pileCount = Math.max(pileCount, blocks.filter((b) => b.inPile).length);
    blocksOf.set(device, blocks);
  }
  if (m.provisional && m.frozen) pileCount = m.frozen.pileCount;
  const pile = pileOf(D, pileCount);
  const T = Math.max(D + pile.width, 1);
  // pile slots by clip name
  for (const blocks of blocksOf.values()) {
    const inPileBlocks = blocks.filter((b) => b.inPile).sort((a, b) => String(a.result.clip_name).localeCompare(String(b.result.clip_name)));
    inPileBlocks.forEach((b, i) => {
      b.start = D + i * pile.slot;
      b.end = b.start + 0.85 * pile.slot;
    });
  }
  const ghostsWanted = m.running || sd.synced === false;
  const lanes: LaneModel[] = cameras.map((c) => {
    const names = m.clipNames[c.device_id] ?? [];
    const n = names.length || Number(c.clip_count) || 0;
    const count = plural(n, 'clip', 'clips');
    const blocks = blocksOf.get(c.device_id) ?? [];
    const placed = new Set(blocks.map((b) => String(b.result.clip_name)));
    const est = m.estimates[c.device_id] ?? [];
    const off = clockOff(est, blocks.length > 0);
    return {
      id: c.device_id,
      kind: 'camera',
      badge: `V${c.order ?? ''}`,
      name: c.name ?? c.device_id,
      sub: c.camera_model ? `${c.camera_model} · ${count}` : count,
      tag: null,
      blocks,
      ghosts: ghostsWanted ? ghostsOf(names, placed, est, T, m.bias[c.device_id] ?? 0) : [],
      note: off ? { text: CLOCK_OFF_NOTE, tip: CLOCK_OFF_TIP } : null,
      worst: blocks.reduce((w, b) => Math.max(w, severity(b.result.status)), 0),
      sourceBar: null,
      durationPending: false,
      reference: false,
      master: false,
    };
  });
  const ref = referenceSource(sources, master);
  const ordered = ref ? [ref, ...sources.filter((s) => s !== ref)] : [];
  ordered.forEach((s, i) => {
    const blocks = (blocksOf.get(s.device_id) ?? []).filter(
      (b) => !b.inPile && b.end !== null && ['auto_accepted', 'manual_override', 'pending_review'].includes(b.result.status),
    );
    const inSet = blocks.length;
    const fileCount = Number(s.clip_count) || (s.clip_filenames?.length ?? 0);
    const showBlocks = blocks.length > 0 && (!(m.live && m.provisional) || inSet >= fileCount);
    const d = m.durations[s.device_id];
    const off = (Number(offsets[s.device_id]) || 0) / m.fps;
    const meta =
      i === 0
        ? `${typeof d === 'number' ? formatTime(d) : '–'} · ${s.sample_rate ?? ''}Hz`
        : `${s.channels ?? ''}ch · ${s.clip_count ?? s.clip_filenames?.length ?? 0}`;
    lanes.push({
      id: s.device_id,
      kind: 'audio',
      badge: `A${i + 1}`,
      name: s.name ?? s.device_id,
      sub: meta,
      tag: i === 0 && doc.session_source_device === s.device_id ? 'DJ feed' : null,
      blocks: showBlocks ? blocks : [],
      ghosts: [],
      note: null,
      worst: 0,
      sourceBar: !showBlocks && typeof d === 'number' && d > 0 ? { start: off, end: off + d } : null,
      durationPending: !showBlocks && !(typeof d === 'number' && d > 0),
      reference: i === 0,
      master: s.device_id === master,
    });
  });
  const clips = m.running || sd.synced === false ? m.totalClips || results.length : results.length;
  return {
    fps: m.fps,
    setEnd: D,
    pileWidth: pile.width,
    slot: pile.slot,
    T,
    lanes,
    counts: LEGEND.map((l) => ({ key: l.key, label: l.label, n: counts.get(l.key) ?? 0 })).filter((c) => c.n > 0),
    bySound,
    cams: cameras.length,
    clips,
    reference: !!ref,
    shownEnd,
    pileCount,
  };
}

/** "set <D> · <n> cams · <n> clips" */
export function setText(t: TimelineModel): string {
  return `set ${formatTime(t.setEnd)} · ${plural(t.cams, 'cam', 'cams')} · ${plural(t.clips, 'clip', 'clips')}`;
}
