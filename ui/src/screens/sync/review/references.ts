// The reference recordings a reviewed clip can be compared with: which ones overlap it, how
// much, in what order, which is the default, and how each is named and described.
import type { Result } from '../run/liveResults';

type Doc = Record<string, any>;

export type Role = 'main' | 'sync' | 'audio' | 'camera';

export interface Reference {
  deviceId: string;
  clipName: string;
  startSec: number;
  durationSec: number | null;
  coverage: number;
  role: Role;
  isSyncMaster: boolean;
  kind: 'audio' | 'camera';
}

export const MASTER_CLIP = '__master__';
const SKIPPED = new Set(['unhooked', 'parked', 'failed', 'out_of_set']);
const ROLE_ORDER: Role[] = ['main', 'sync', 'audio', 'camera'];

const arr = (v: unknown): Doc[] => (Array.isArray(v) ? v : []);
const dur = (r: Result) => (typeof r.duration_seconds === 'number' && r.duration_seconds > 0 ? r.duration_seconds : 0);
const overlap = (a0: number, a1: number, b0: number, b1: number) => Math.max(0, Math.min(a1, b1) - Math.max(a0, b0));

export interface ReferenceInput {
  doc: Doc;
  clip: Result;
  results: readonly Result[];
  /** device id → duration of the master recording */
  durations: Record<string, number>;
}

export function referenceOptions({ doc, clip, results, durations }: ReferenceInput): Reference[] {
  const c0 = Number(clip.offset_seconds) || 0;
  const cd = dur(clip);
  const c1 = c0 + cd;
  const master = doc.sync_data?.corvane_master;
  const session = doc.session_source_device;
  const devices: { id: string; kind: 'audio' | 'camera'; files?: string[] }[] = [
    ...arr(doc.audio_sources).map((s) => ({
      id: String(s.device_id),
      kind: 'audio' as const,
      files: Array.isArray(s.files) ? s.files.map((f: unknown) => String((f as Doc)?.name ?? f)) : undefined,
    })),
    ...arr(doc.cameras)
      .filter((c) => (c.audio_streams ?? c.audio_stream_count) !== 0)
      .map((c) => ({ id: String(c.device_id), kind: 'camera' as const })),
  ];
  const out: Reference[] = [];
  for (const d of devices) {
    if (d.id === clip.device_id) continue;
    const role: Role = d.id === session ? 'main' : d.id === master ? 'sync' : d.kind;
    if (d.id === master) {
      const md = durations[d.id];
      const cov = cd > 0 && typeof md === 'number' ? overlap(0, md, c0, c1) / cd : 0;
      out.push({ deviceId: d.id, clipName: MASTER_CLIP, startSec: 0, durationSec: md ?? null, coverage: cov, role, isSyncMaster: true, kind: d.kind });
      continue;
    }
    let best: { r: Result; ov: number } | null = null;
    for (const r of results) {
      if (r.device_id !== d.id || SKIPPED.has(r.status)) continue;
      if (d.kind === 'audio' && (!r.status || (d.files && !d.files.includes(r.clip_name)))) continue;
      const r0 = Number(r.offset_seconds) || 0;
      const ov = overlap(r0, r0 + dur(r), c0, c1);
      if (ov <= 0) continue;
      if (!best || ov > best.ov || (ov === best.ov && dur(r) > dur(best.r))) best = { r, ov };
    }
    if (!best) continue;
    out.push({
      deviceId: d.id,
      clipName: best.r.clip_name,
      startSec: Number(best.r.offset_seconds) || 0,
      durationSec: dur(best.r) || null,
      coverage: cd > 0 ? best.ov / cd : 0,
      role,
      isSyncMaster: false,
      kind: d.kind,
    });
  }
  return out.sort((a, b) => ROLE_ORDER.indexOf(a.role) - ROLE_ORDER.indexOf(b.role) || b.coverage - a.coverage);
}

/** Main with coverage › sync master › the audio clip overlapping most › the camera clip overlapping most › the first. */
export function defaultReference(opts: Reference[]): Reference | null {
  const main = opts.find((o) => o.role === 'main' && o.coverage > 0);
  if (main) return main;
  const sync = opts.find((o) => o.isSyncMaster);
  if (sync) return sync;
  const most = (kind: 'audio' | 'camera') =>
    opts
      .filter((o) => o.kind === kind && !o.isSyncMaster)
      .reduce<Reference | null>((b, o) => (!b || o.coverage > b.coverage || (o.coverage === b.coverage && (o.durationSec ?? 0) > (b.durationSec ?? 0)) ? o : b), null);
  return most('audio') ?? most('camera') ?? opts[0] ?? null;
}

/** The device name, or its id without a final "MASTER" and outer "_", or "Audio". */
export function referenceName(deviceId: string, name?: string | null): string {
  if (name && name.trim()) return name;
  const trim = (s: string) => s.replace(/^_+|_+$/g, '');
  const bare = trim(trim(deviceId).replace(/_?master$/i, ''));
  return bare || 'Audio';
}

export function referenceText(r: Reference): string {
  if (r.isSyncMaster) return `${r.role === 'main' ? 'Main audio' : 'Sync reference'}. The sync placed this clip against it.`;
  const what = r.role === 'main' ? 'Main audio' : r.kind === 'camera' ? 'Camera audio' : 'Audio recorder';
  const covers = r.coverage >= 0.99 ? 'the whole clip' : `${Math.max(1, Math.round(r.coverage * 100))}% of the clip`;
  return `${what}. Covers ${covers}.`;
}
