// The backend calls the shell makes, gathered in one object so that tests can replace them.
import * as client from '../api/client';
import { apiPath, request } from '../api/http';

export type { ActiveImport } from '../api/client';

export const backend = {
  listProjects: client.listProjects,
  openProject: client.openProject,
  openProjectJob: client.openProjectJob,
  getProject: client.getProject,
  listProjectJobs: client.listProjectJobs,
  revealProject: client.revealProject,
  activeImports: client.activeImports,
  pauseIngest: client.pauseIngest,
  reportBug: client.reportBug,
  probeBackfill: client.probeBackfill,
  corvaneStopwatch: client.corvaneStopwatch,
  about: client.about,
  /** developer mode is on when this answers OK */
  devMocks: () => request(apiPath(['dev', 'mocks'])),
};

export type ShellBackend = typeof backend;
