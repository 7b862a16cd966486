// The backend client's endpoints (growing with the screens that use them).
import { apiPath, request } from './http';

export interface ProjectListEntry {
  name: string;
  cameras: number;
  tracks: number;
  size: number;
  pipeline_status?: Record<string, string>;
  missing?: boolean;
  qn_path?: string;
  cover?: boolean;
  last_opened?: number | null;
}

export interface ProjectList {
  projects: ProjectListEntry[];
  notices?: string[];
}

export function listProjects(signal?: AbortSignal): Promise<ProjectList> {
  return request<ProjectList>(apiPath(['projects']), signal ? { signal } : undefined);
}
