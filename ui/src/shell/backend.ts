// The backend calls the shell makes, gathered in one object so that tests can replace them.
import { apiPath, postJson, postOptional, request, type ProjectInstance } from '../api/http';
import { listProjects, type ProjectList } from '../api/client';
import type { JobRecord, ProjectDocument } from './types';

export interface ActiveImport {
  job_id: string;
  project_name: string;
  device_name: string;
  status?: string;
  pause_reason?: string | null;
}

export interface ShellBackend {
  listProjects(signal?: AbortSignal): Promise<ProjectList>;
  openProject(path: string): Promise<{ name: string; converted?: boolean }>;
  openProjectJob(name: string): Promise<{ job_id?: unknown }>;
  getProject(name: string, signal?: AbortSignal): Promise<ProjectDocument>;
  listProjectJobs(name: string): Promise<{ jobs: JobRecord[] }>;
  revealProject(name: string): Promise<unknown>;
  activeImports(includePaused?: boolean): Promise<{ imports: ActiveImport[] }>;
  pauseIngest(project: string, job: string, reason?: string): Promise<unknown>;
  reportBug(description: string, projectName: string | null): Promise<{ reportId?: string; documentIncluded?: boolean }>;
  probeBackfill(name: string, opts?: { project_instance?: ProjectInstance | null }): Promise<unknown>;
  corvaneStopwatch(name: string): Promise<{ cameras: { state?: string }[] }>;
  about(): Promise<{ features?: Record<string, unknown> }>;
  devMocks(): Promise<unknown>;
}

export const backend: ShellBackend = {
  listProjects,
  openProject: (path) => postJson(apiPath(['projects', 'open']), { path }),
  openProjectJob: (name) => postJson(apiPath(['projects', name, 'open']), {}),
  getProject: (name, signal) => request(apiPath(['projects', name]), { method: 'POST', signal }),
  listProjectJobs: (name) => request(apiPath(['projects', name, 'jobs'])),
  revealProject: (name) => postJson(apiPath(['projects', name, 'reveal']), {}),
  activeImports: (includePaused) => request(apiPath(['ingest', 'active'], includePaused ? { include_paused: 1 } : undefined)),
  pauseIngest: (project, job, reason) => postJson(apiPath(['projects', project, 'ingest', job, 'pause']), reason ? { reason } : {}),
  reportBug: (description, projectName) => postJson(apiPath(['report-bug']), { description, project_name: projectName }),
  probeBackfill: (name, opts) => postOptional(apiPath(['projects', name, 'probe-backfill']), opts?.project_instance ? { project_instance: opts.project_instance } : {}),
  corvaneStopwatch: (name) => request(apiPath(['projects', name, 'corvane', 'stopwatch'])),
  about: () => request(apiPath(['about']), { method: 'POST' }),
  devMocks: () => request(apiPath(['dev', 'mocks'])),
};
