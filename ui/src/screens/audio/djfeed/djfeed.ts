// The DJ feed: which source drives the beat grid, which source is recommended as the feed, and
// what detection sends and why it cannot start.

type Doc = Record<string, any>;

export interface Source {
  device_id: string;
  name?: string;
  recorder_model?: string;
  model?: string;
}

export interface GridSource {
  kind: 'audio' | 'camera';
  source: Source;
}

const arr = (v: unknown): Doc[] => (Array.isArray(v) ? v : []);

/** The DJ feed if audio; else the sync master if audio; else the master if a camera; else the first audio source. */
export function beatGridSource(doc: Doc): GridSource | null {
  const audio = arr(doc.audio_sources) as Source[];
  if (!audio.length) return null;
  const find = (list: Source[], id: unknown) => (typeof id === 'string' ? list.find((s) => s.device_id === id) : undefined);
  const feed = find(audio, doc.session_source_device);
  if (feed) return { kind: 'audio', source: feed };
  const master = doc.sync_data?.corvane_master;
  const am = find(audio, master);
  if (am) return { kind: 'audio', source: am };
  const cm = find(arr(doc.cameras) as Source[], master);
  if (cm) return { kind: 'camera', source: cm };
  return { kind: 'audio', source: audio[0] };
}

/** A model worth showing: not empty, not "unknown". */
export const shownModel = (m: unknown): string | null => (typeof m === 'string' && m.trim() && m.trim().toLowerCase() !== 'unknown' ? m.trim() : null);

const AMBIENCE = new Set(['ambience', 'amb', 'room', 'crowd', 'audience', 'cam', 'mic']);
const FEED_WORDS = ['main', 'mixer', 'master', 'mix', 'dj', 'desk', 'board', 'line', 'stereo'];

const tokens = (s: Source) => `${s.name ?? ''} ${s.device_id}`.toLowerCase().split(/[_\-\s]+/).filter(Boolean);
const isAmbience = (s: Source) => tokens(s).some((t) => AMBIENCE.has(t));

/** The recommended feed: never an ambience source; the earliest feed word wins, ties to the first source. */
export function recommendFeed(sources: Source[]): Source | null {
  let best: Source | null = null;
  let bestRank = Infinity;
  for (const s of sources) {
    if (isAmbience(s)) continue;
    const t = tokens(s);
    const rank = FEED_WORDS.findIndex((w) => t.includes(w));
    if (rank >= 0 && rank < bestRank) {
      best = s;
      bestRank = rank;
    }
  }
  return best;
}

/** The dialog's order: the recommended one, then the others without ambience words, then those with them. */
export function feedOrder(sources: Source[]): { source: Source; recommended: boolean }[] {
  const rec = recommendFeed(sources);
  const rest = sources.filter((s) => s !== rec);
  return [
    ...(rec ? [{ source: rec, recommended: true }] : []),
    ...rest.filter((s) => !isAmbience(s)).map((source) => ({ source, recommended: false })),
    ...rest.filter(isAmbience).map((source) => ({ source, recommended: false })),
  ];
}

/** The select's value: the session source if it is audio, else the one being set, else the only source. */
export function feedValue(doc: Doc, setting: string | null): string {
  const audio = arr(doc.audio_sources) as Source[];
  if (audio.some((s) => s.device_id === doc.session_source_device)) return doc.session_source_device;
  if (setting) return setting;
  return audio.length === 1 ? audio[0].device_id : '';
}

/** The detection request of a grid source. */
export function detectBody(grid: GridSource, albums: (string | number)[] | null) {
  return {
    audio_source: grid.source.device_id,
    source_type: grid.kind,
    threshold: grid.kind === 'camera' ? 0.5 : 0.6,
    album_ids: albums,
  };
}

export const NEEDS_FEED = 'Choose the DJ feed first.';
export const NEEDS_ALBUM = 'Select at least one album to scan.';
export const INDEXING = 'Detection unlocks when it finishes.';

/** Why detection cannot start, null when it can. */
export function detectDisabled(opts: { feed: boolean; selected: (string | number)[] | null; indexing: (string | number)[] }): string | null {
  if (!opts.feed) return NEEDS_FEED;
  if (opts.selected !== null && opts.selected.length === 0) return NEEDS_ALBUM;
  const sel = opts.selected === null ? null : new Set(opts.selected.map(String));
  if (opts.indexing.some((a) => sel === null || sel.has(String(a)))) return INDEXING;
  return null;
}

/** The album selection as sent: a list, or "all". */
export const albumSelection = (ids: (string | number)[] | null) => ({ album_ids: ids ?? 'all' });

export interface Track {
  title?: string;
  start_time: number;
  end_time: number;
}

/** A track plays from its first drop inside it that is not inside a later track, else from its start. */
export function trackStart(tracks: Track[], i: number, drops: number[]): number {
  const t = tracks[i];
  const later = tracks.filter((o, j) => j !== i && o.start_time > t.start_time);
  const d = [...drops].sort((a, b) => a - b).find((x) => x >= t.start_time && x < t.end_time && !later.some((o) => x >= o.start_time && x < o.end_time));
  return d ?? t.start_time;
}

export const SCAN_MESSAGES = [
  'Digging through the crates…',
  'Cueing up the needle…',
  'Chasing the hook…',
  'Counting kicks and claps…',
  'Beatmatching to the catalog…',
  'Scanning for drops…',
  'Sniffing out samples…',
  'Hunting the chorus…',
  'Cross-fading through hashes…',
  'Warming up the vinyl…',
  'Locking onto the groove…',
];

export const FEED_BUSY = 'Ruxo is recognizing the tracks of this set. Change the DJ feed when it is done.';
export const FEED_FAILED = 'Could not change the DJ feed. Try again.';
