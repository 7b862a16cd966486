// What a finished job or a notice says in a toast, and where a click on it leads.
import type { JobRecord } from '../api/client';
import { countText, formatBytes } from '../lib/format';
import type { Tab } from '../shell/types';

export interface Toast {
  id: string;
  kind: string;
  tone: 'ok' | 'error';
  text: string;
  error: string | null;
  tab: Tab | null;
  project: string | null;
  action: 'reveal' | null;
  path?: string;
  sticky: boolean;
}

export const TOASTED_KINDS = new Set([
  'ingest.copy', 'sync.run', 'mix.measure', 'mix.render', 'crowd.generate',
  'cuts.generate', 'export.xml', 'export.render', 'framing.analyze', 'conform.disk',
]);

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The label without its leading verb ("Importing", "Exporting to", "Generating", "Rendering"). */
export function strippedLabel(label: string | undefined): string {
  return (label ?? '').replace(/^(importing|exporting to|generating|rendering)\s*/i, '');
}

export function tabOfKind(kind: string): Tab | null {
  const head = kind.split('.')[0];
  if (head === 'ingest') return 'Import';
  if (head === 'sync') return 'Sync';
  if (head === 'mix' || head === 'crowd' || kind === 'conform.disk') return 'Audio';
  if (head === 'cuts') return 'Cuts';
  if (head === 'export' || head === 'framing') return 'Export';
  return null;
}

function failureText(kind: string, label: string | undefined): string {
  switch (kind) {
    case 'conform.disk': return label ?? '';
    case 'ingest.copy': return `${strippedLabel(label)} import failed`;
    case 'sync.run': return 'Sync failed';
    case 'mix.measure': return label === 'Normalizing levels' ? 'Levels normalization failed' : 'Auto mix failed';
    case 'mix.render': return 'Mix render failed';
    case 'crowd.generate': return 'Crowd bed failed';
    case 'cuts.generate': return 'Cuts failed';
    case 'export.xml': return 'Export failed';
    case 'export.render': return 'Video render failed';
    case 'framing.analyze': return 'Framing analysis failed';
    default: return `${label ?? ''} failed`;
  }
}

function successText(kind: string, label: string | undefined, r: Record<string, unknown>): string {
  switch (kind) {
    case 'ingest.copy': {
      const parts = [`${str(r.device) ?? strippedLabel(label)} imported`];
      const clips = num(r.clips);
      const stills = num(r.stills);
      const bytes = num(r.bytes);
      const renamed = num(r.renamed);
      if (clips !== null) parts.push(countText(clips, 'clip', 'clips'));
      if (stills !== null && stills > 0) parts.push(countText(stills, 'still', 'stills'));
      if (bytes !== null) parts.push(formatBytes(bytes));
      if (renamed !== null && renamed > 0) parts.push(`${countText(renamed, 'clip', 'clips')} renamed to avoid a clash`);
      return parts.join(' · ');
    }
    case 'sync.run': {
      if (r.mode === 'smart' && r.new_clips === 0) return 'Nothing new to sync';
      const accepted = num(r.accepted);
      const total = num(r.total);
      return accepted !== null && total !== null ? `Sync done · ${accepted} of ${total} auto-accepted` : 'Sync done';
    }
    case 'mix.measure': return label === 'Normalizing levels' ? 'Levels normalized' : 'Auto mix done';
    case 'mix.render': return 'Mix rendered';
    case 'crowd.generate': return 'Crowd bed ready';
    case 'export.xml': return `Exported to ${strippedLabel(label) || 'Premiere'} · Reveal`;
    case 'export.render': {
      const last = str(r.path)?.split('/').filter(Boolean).pop();
      return `Rendered ${last ?? strippedLabel(label)} · Reveal`;
    }
    default: return label ?? '';
  }
}

/** The file a click on an export toast reveals. */
export function revealPathOf(kind: string, r: Record<string, unknown>): string | null {
  if (kind === 'export.render') return str(r.path);
  if (kind === 'export.xml') return r.target !== 'resolve' && r.prproj_skipped !== true && str(r.prproj_path) ? str(r.prproj_path) : str(r.output_path);
  return null;
}

/** The toast of a finished job, or null when the job gives none. */
export function jobToast(job: JobRecord): Toast | null {
  const kind = job.kind ?? '';
  const failed = job.state === 'failed';
  if ((job.state !== 'done' && !failed) || !TOASTED_KINDS.has(kind)) return null;
  if (!failed && (kind === 'cuts.generate' || kind === 'framing.analyze')) return null;
  const result = (job.result ?? {}) as Record<string, unknown>;
  const text = failed ? failureText(kind, job.label) : successText(kind, job.label, result);
  const error = failed && job.error && job.error !== text ? job.error : null;
  const path = revealPathOf(kind, result);
  const reveal = !failed && (kind === 'export.render' || kind === 'export.xml') && path !== null;
  return {
    id: `job:${job.id}`,
    kind,
    tone: failed ? 'error' : 'ok',
    text,
    error,
    tab: reveal ? null : tabOfKind(kind),
    project: job.project ?? null,
    action: reveal ? 'reveal' : null,
    ...(reveal ? { path: path! } : {}),
    sticky: failed,
  };
}

let noticeIds = 0;

/** The toast of a "quarn:notice", or null when it belongs to another project. */
export function noticeToast(n: { text?: unknown; tone?: unknown; project?: unknown }, openProject: string | null): Toast | null {
  if (typeof n.text !== 'string' || n.text === '') return null;
  const project = typeof n.project === 'string' ? n.project : null;
  if (project !== null && project !== openProject) return null;
  const tone = n.tone === 'error' ? 'error' : 'ok';
  return { id: `notice:${++noticeIds}`, kind: 'notice', tone, text: n.text, error: null, tab: null, project, action: null, sticky: tone === 'error' };
}
