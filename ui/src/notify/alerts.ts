// The ingest alerts: kinds, titles and detail lines, the start-up listing of paused imports,
// and the grouping of imports paused by a project switch.
import type { ActiveImport } from '../api/client';
import type { AlertKind, IngestAlert } from '../live/liveMessages';
import { countText } from '../lib/format';

const LOST_REASONS = new Set(['photos_missing', 'wrong_card']);

/** A pause for a missing or wrong card is a lost source, whichever channel reported it. */
export function alertKind(a: Pick<IngestAlert, 'kind' | 'pauseReason'>): AlertKind {
  return a.kind === 'paused' && a.pauseReason && LOST_REASONS.has(a.pauseReason) ? 'source_lost' : a.kind;
}

export const isSwitchPause = (a: Pick<IngestAlert, 'kind' | 'pauseReason'>) => alertKind(a) === 'paused' && a.pauseReason === 'project_switch';
export const canSkipMissingPhotos = (a: Pick<IngestAlert, 'kind' | 'pauseReason'>) => alertKind(a) === 'source_lost' && a.pauseReason === 'photos_missing';

export function alertTitle(a: Pick<IngestAlert, 'kind' | 'pauseReason'>): string {
  switch (alertKind(a)) {
    case 'paused': return 'Import paused';
    case 'source_lost':
      if (a.pauseReason === 'wrong_card') return 'Wrong card in the reader';
      if (a.pauseReason === 'photos_missing') return "Can't confirm the photos of this import";
      return 'Source disconnected';
    case 'disk_warning': return 'Import paused: low disk space';
    case 'stall': return 'Import stalled';
  }
}

export function alertDetail(a: IngestAlert): string {
  const parts = [a.deviceName || 'Unknown device'];
  if (a.projectName) parts.push(a.projectName);
  if (alertKind(a) === 'stall' && a.secondsStalled !== null) parts.push(`stalled ${Math.floor(a.secondsStalled)}s`);
  if (a.pauseReason === 'wrong_card') parts.push('insert the card this import came from, then resume');
  if (a.pauseReason === 'photos_missing') parts.push('insert the card this import came from, or skip the photos');
  return parts.join(' · ');
}

/** Alerts for the paused rows of the start-up listing that the WebSocket has not given yet. */
export function listedAlerts(current: readonly IngestAlert[], rows: readonly ActiveImport[], nextId: () => number): IngestAlert[] {
  const known = new Set(current.map((a) => a.jobId));
  const added: IngestAlert[] = [];
  for (const r of rows) {
    if (r?.status !== 'paused' || known.has(r.job_id)) continue;
    known.add(r.job_id);
    const reason = r.pause_reason ?? null;
    added.push({
      id: nextId(),
      jobId: r.job_id,
      projectName: r.project_name ?? null,
      deviceName: r.device_name ?? null,
      kind: reason && LOST_REASONS.has(reason) ? 'source_lost' : 'paused',
      pauseReason: reason,
      secondsStalled: null,
    });
  }
  return [...current, ...added];
}

export interface SwitchGroup {
  project: string;
  ids: number[];
  text: string;
}

/** Project-switch pauses grouped per project, and the other alerts. */
export function groupAlerts(alerts: readonly IngestAlert[]): { groups: SwitchGroup[]; others: IngestAlert[] } {
  const byProject = new Map<string, number[]>();
  const others: IngestAlert[] = [];
  for (const a of alerts) {
    if (isSwitchPause(a) && a.projectName) {
      byProject.set(a.projectName, [...(byProject.get(a.projectName) ?? []), a.id]);
    } else {
      others.push(a);
    }
  }
  const groups = [...byProject].map(([project, ids]) => ({ project, ids, text: `on ${project}: ${countText(ids.length, 'card', 'cards')} waiting` }));
  return { groups, others };
}
