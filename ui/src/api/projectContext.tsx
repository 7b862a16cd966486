// The project context: the open project's document for the screens, and the client through
// which they call the backend. Mutating calls on the open project carry its `project_instance`
// so that the backend can refuse a stale (409) or read-only (423) project.
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';
import * as plain from './client';
import { HttpError, type ProjectInstance } from './http';

export type Client = typeof plain;
type Method = keyof Client;

/** {project_instance} merged under the argument at this index; the caller's fields win. */
export const MERGE_AT: Partial<Record<Method, number>> = {
  mediaRelink: 1,
  mediaRelinkCommit: 1,
  startIngest: 1,
  linkImport: 1,
  updateCamera: 2,
  corvaneRun: 1,
  corvaneOverride: 1,
  corvaneResetClip: 1,
  corvaneStopwatchLink: 1,
};

/** The argument at this index becomes {project_instance} only when it is absent. */
export const FILL_AT: Partial<Record<Method, number>> = {
  setSessionSource: 2,
  linkSource: 2,
  linkSelection: 2,
  copySelection: 2,
  copySource: 3,
  removeSource: 2,
  renameDevice: 3,
  reorderCameras: 2,
  reorderAudioSources: 2,
  setTimelineFps: 2,
  corvaneAudioWarmup: 1,
  corvaneBackfillDurations: 1,
  corvaneStopwatchScan: 1,
  importSync: 1,
  probeBackfill: 1,
  syncStatus: 1,
  listSources: 1,
};

export interface ProjectDoc {
  name: string;
  project_path?: string;
  project_instance?: ProjectInstance | null;
}

/** The last document that carried a token: its name, its `project_path` and the token. */
export interface RememberedToken {
  name: string;
  path: string | undefined;
  token: ProjectInstance;
}

function sameToken(a: ProjectInstance, b: ProjectInstance): boolean {
  return a.project_id === b.project_id && a.qn_path === b.qn_path && a.volume_uuid === b.volume_uuid;
}

/**
 * What to remember once `doc` is shown: `last` itself when `doc` carries no token or the same
 * one (so the remembered token keeps its identity), else `doc`'s token.
 */
export function rememberToken(last: RememberedToken | null, doc: ProjectDoc | null | undefined): RememberedToken | null {
  const token = doc?.project_instance;
  if (!doc || !token) return last;
  if (last && last.name === doc.name && last.path === doc.project_path && sameToken(last.token, token)) return last;
  return { name: doc.name, path: doc.project_path, token };
}

/**
 * The token `doc`'s calls carry, from what `rememberToken` kept after `doc`: a newer document of
 * the same name and `project_path` without one gets the remembered token.
 */
export function tokenFor(remembered: RememberedToken | null, doc: ProjectDoc | null | undefined): ProjectInstance | null {
  if (!doc || !remembered) return null;
  if (remembered.name === doc.name && remembered.path === doc.project_path) return remembered.token;
  return null;
}

function refusal(): HttpError {
  const detail = { detail: { code: 'mix_project_changed' } };
  return new HttpError(409, JSON.stringify(detail), detail);
}

/** The client whose calls on `project` carry `token` (or are refused when there is none). */
export function projectClient(client: Client, project: string, token: ProjectInstance | null): Client {
  const wrapped: Record<string, unknown> = { ...client };
  const stamp = token ? { project_instance: token } : null;
  const wrap = (name: Method, at: number, merge: boolean) => {
    const fn = client[name] as (...a: unknown[]) => Promise<unknown>;
    wrapped[name] = (...args: unknown[]) => {
      if (args[0] !== project) return fn(...args);
      if (!stamp) return Promise.reject(refusal());
      const a = args.slice();
      if (merge) a[at] = { ...stamp, ...((a[at] as object | undefined) ?? {}) };
      else if (a[at] === undefined) a[at] = stamp;
      return fn(...a);
    };
  };
  for (const [m, at] of Object.entries(MERGE_AT)) wrap(m as Method, at!, true);
  for (const [m, at] of Object.entries(FILL_AT)) wrap(m as Method, at!, false);
  return wrapped as Client;
}

interface ProjectContextValue {
  doc: ProjectDoc | null;
  client: Client;
}

const Ctx = createContext<ProjectContextValue>({ doc: null, client: plain });

export function ProjectProvider({ doc, children }: { doc: ProjectDoc | null; children: ReactNode }) {
  // the remembered token is state adjusted while rendering, so a rebuilt client never waits a commit
  const [remembered, setRemembered] = useState<RememberedToken | null>(null);
  const next = rememberToken(remembered, doc);
  if (next !== remembered) setRemembered(next);
  const token = tokenFor(next, doc);
  const seen = next !== null;
  const name = doc?.name;
  // rebuilt only when the project or its token changes: an equal token keeps its identity
  const client = useMemo(() => (!name || (!token && !seen) ? plain : projectClient(plain, name, token)), [name, token, seen]);
  const value = useMemo(() => ({ doc, client }), [doc, client]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

/** The backend client of the open project. */
export function useApi(): Client {
  return useContext(Ctx).client;
}

export function useProjectDocument<T extends ProjectDoc = ProjectDoc>(): T | null {
  return useContext(Ctx).doc as T | null;
}
