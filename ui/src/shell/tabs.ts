// The phase tabs: done and running marks, and why a tab is disabled.
import type { ProjectDocument, Tab } from './types';

export const NEEDS_CAMERA = 'Import at least one camera first';
export const NEEDS_SYNC = 'Needs imported cameras and a completed sync first';

export interface TabMarks {
  done: boolean;
  running: boolean;
  /** the tooltip of a disabled tab, null when enabled */
  disabled: string | null;
}

export function tabMarks(tab: Tab, doc: ProjectDocument | null, ingestActive: boolean): TabMarks {
  const cameras = doc?.cameras?.length ?? 0;
  const synced = doc?.sync_data?.synced === true;
  const status = doc?.pipeline_status ?? {};
  switch (tab) {
    case 'Import':
      return { done: cameras > 0 || (doc?.audio_sources?.length ?? 0) > 0, running: ingestActive, disabled: null };
    case 'Sync':
      return { done: synced, running: status.sync === 'running', disabled: cameras === 0 ? NEEDS_CAMERA : null };
    case 'Audio':
    case 'Cuts':
    case 'Export': {
      const disabled = cameras === 0 || !synced ? NEEDS_SYNC : null;
      if (tab === 'Audio') return { done: (doc?.tracks?.length ?? 0) > 0, running: status.audio === 'running', disabled };
      if (tab === 'Export') return { done: status.export === 'completed', running: status.export === 'running', disabled };
      return { done: false, running: false, disabled };
    }
    default:
      return { done: false, running: false, disabled: null };
  }
}

/** The project's size: `project_bytes`, else the sum of the cameras' `storage_bytes`. */
export function projectSize(doc: ProjectDocument): number {
  if (typeof doc.project_bytes === 'number') return doc.project_bytes;
  return (doc.cameras ?? []).reduce((s: number, c: { storage_bytes?: unknown }) => s + (typeof c.storage_bytes === 'number' ? c.storage_bytes : 0), 0);
}

/** "n video track(s) · m audio track(s)". */
export function trackCounts(doc: ProjectDocument): string {
  const v = doc.cameras?.length ?? 0;
  const a = doc.audio_sources?.length ?? 0;
  return `${v} video track${v === 1 ? '' : 's'} · ${a} audio track${a === 1 ? '' : 's'}`;
}
