// Timeline signatures: what a player compares to know that the engine timeline must be loaded
// again.

type Doc = Record<string, any>;

const arr = (v: unknown): Doc[] => (Array.isArray(v) ? v : []);
const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const clipNames = (clips: unknown) => arr(clips).map((c) => String(c?.file_name ?? c?.name ?? c?.clip_name ?? ''));

/** The JSON of an object with its keys sorted (inner keys too, one level down). */
function sortedEntries(o: unknown, inner = false): unknown[] {
  if (!o || typeof o !== 'object') return [];
  return Object.keys(o as object)
    .sort(byText)
    .map((k) => {
      const v = (o as Doc)[k];
      return [k, inner && v && typeof v === 'object' ? sortedEntries(v) : v];
    });
}

/**
 * Everything of the project that the engine timeline is built from: audio sources, cameras,
 * the sync run and its offsets, clip rotations and the sources, each part sorted.
 */
export function projectSourceSignature(doc: Doc | null | undefined): string {
  if (!doc) return '';
  const audio = arr(doc.audio_sources)
    .map((s) => [s.device_id, arr(s.clips).length, s.source_fingerprint ?? '', clipNames(s.clips).join('|')].join(':'))
    .sort(byText);
  const cams = arr(doc.cameras)
    .map((c) => [c.device_id, arr(c.clips).length || (c.clip_count ?? 0), c.source_fingerprint ?? ''].join(':'))
    .sort(byText);
  const sync = doc.sync_data ?? {};
  const offsets = Object.entries((sync.offsets ?? {}) as Doc)
    .sort(([a], [b]) => byText(a, b))
    .map(([d, o]) => `${d}=${o}`);
  const rotations: string[] = [];
  for (const dev of [...arr(doc.cameras), ...arr(doc.audio_sources)]) {
    for (const clip of arr(dev.clips)) {
      const r = Number(clip?.rotation ?? 0);
      if (Number.isFinite(r) && r % 360 !== 0) rotations.push(`${dev.device_id}/${clip.file_name ?? clip.name}:${r}`);
    }
  }
  rotations.sort(byText);
  const sources = arr(doc.sources)
    .map((s) =>
      JSON.stringify([s.id, s.kind, s.path, clipNames(s.clips).sort(byText), sortedEntries(s.clip_locations), sortedEntries(s.clip_proxies, true)]),
    )
    .sort(byText);
  return [
    audio.join(','),
    cams.join(','),
    String(sync.corvane_run_id ?? ''),
    String(sync.synced ?? false),
    offsets.join(','),
    rotations.join(','),
    sources.join(','),
  ].join('#');
}

/** A counter that grows each time the shown project's signature changes. */
export class SignatureCounter {
  private last: string | null = null;
  count = 0;
  observe(doc: Doc | null | undefined): number {
    const s = projectSourceSignature(doc);
    if (this.last !== null && s !== this.last) this.count++;
    this.last = s;
    return this.count;
  }
}

export function timelineKey(project: string, crowd: boolean): string {
  return `${project}#crowd=${crowd ? 1 : 0}:1`;
}

export function enabledChannels(channels: { id: string | number; enabled?: boolean }[]): string {
  return channels
    .filter((c) => c.enabled)
    .map((c) => String(c.id))
    .sort(byText)
    .join(',');
}

/** A reload is needed when the new list enables a channel that the loaded one lacks. */
export function needsReloadForChannels(loaded: string, next: string): boolean {
  const have = new Set(loaded ? loaded.split(',') : []);
  return (next ? next.split(',') : []).some((id) => !have.has(id));
}

export const DEFAULT_CROWD = Object.freeze({
  source_device: null,
  intensity: 'normal',
  swells: false,
  beds: [],
  bus_gain_db: 0,
  solo: false,
});

/** The document stores the swell as {enabled}; older parts as a plain flag. */
const swellsOn = (s: unknown): boolean => (s && typeof s === 'object' ? (s as Doc).enabled === true : s === true);

/** The crowd part of a mix as the engine hears it; without the crowd feature, the defaults. */
export function crowdSignature(crowd: Doc | null | undefined, opts: { feature: boolean; primary: boolean; extra?: unknown }): string {
  const c: Doc = opts.feature && crowd ? crowd : DEFAULT_CROWD;
  const beds = arr(c.beds)
    .map((b) =>
      [b.sample_id, b.t_drop_sec, b.pre_sec, b.post_sec, b.peak_gain_db, b.buildup_gamma ?? 2, b.sustain_sec ?? 2.5, b.decay_shape ?? 'linear'].join(':'),
    )
    .join(',');
  return [c.source_device ?? '', c.intensity ?? 'normal', swellsOn(c.swells) ? 'on' : 'off', beds, arr(c.extra).join(','), opts.primary ? 1 : 0, opts.extra ?? ''].join('|');
}
