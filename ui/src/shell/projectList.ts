// Project list entries as Home shows them.
import { apiPath } from '../api/http';
import type { ProjectListEntry } from '../api/client';
import { formatBytes } from '../lib/format';

export type ProjectStatus = 'Exported' | 'Post-Sync' | 'Pre-Sync' | 'New';

export interface ProjectCard {
  name: string;
  cameras: number;
  tracks: number;
  size: string;
  status: ProjectStatus;
  reachable: boolean;
  missing: boolean;
  qnPath: string | null;
  /** the backend path of its cover ("/api/…"), null without one */
  coverPath: string | null;
  /** seconds */
  modifiedAt: number | null;
}

export function projectStatus(p: Pick<ProjectListEntry, 'pipeline_status' | 'cameras'>): ProjectStatus {
  if (p.pipeline_status?.export === 'completed') return 'Exported';
  if (p.pipeline_status?.sync === 'completed') return 'Post-Sync';
  if ((p.cameras ?? 0) > 0) return 'Pre-Sync';
  return 'New';
}

export function projectCard(p: ProjectListEntry): ProjectCard {
  return {
    name: p.name,
    cameras: p.cameras ?? 0,
    tracks: p.tracks ?? 0,
    size: formatBytes(p.size),
    status: projectStatus(p),
    reachable: !p.missing,
    missing: !!p.missing,
    qnPath: p.qn_path ?? null,
    coverPath: p.cover ? apiPath(['projects', p.name, 'cover']) : null,
    modifiedAt: typeof p.last_opened === 'number' ? p.last_opened : null,
  };
}
