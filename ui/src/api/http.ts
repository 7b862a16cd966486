// Request helpers of the backend client: the two error types, JSON requests and the URL builder,
// on the page's one way to the backend (backend.ts).
import { backendFetch, backendUrl, type BackendUrl } from './backend';

/** An HTTP reply that was not OK. */
export class HttpError extends Error {
  readonly status: number;
  readonly detail: unknown;
  constructor(status: number, message: string, detail?: unknown) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.detail = detail;
  }
}

/**
 * A fetch that failed before any reply (refused connection, dropped socket, abort, or the
 * window's refusal of the backend's address, a `BackendRefusedError` as its cause).
 */
export class ApiNetworkError extends TypeError {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause), { cause });
    this.name = 'ApiNetworkError';
  }
}

/**
 * Builds "/api/…" paths with every segment and query value percent-encoded, so an id holding
 * "/", "?", "#" or "%" stays one segment: `apiPath(['projects', name, 'jobs'], {all: 1})`.
 */
export function apiPath(segments: readonly (string | number)[], query?: Record<string, string | number | boolean | null | undefined>): string {
  let p = '/api/' + segments.map((s) => encodeURIComponent(String(s))).join('/');
  const q = Object.entries(query ?? {}).filter(([, v]) => v !== undefined && v !== null);
  if (q.length) p += '?' + q.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join('&');
  return p;
}

/** The address of an element's source (image, video, audio): the backend's, with the key. */
export function apiUrl(path: string): BackendUrl {
  return backendUrl(path);
}

/** Fetches the path and returns the parsed JSON reply; throws `ApiNetworkError` or `HttpError`. */
export async function request<T = unknown>(path: string, init?: RequestInit): Promise<T> {
  let r: Response;
  try {
    r = await backendFetch(path, init);
  } catch (e) {
    throw new ApiNetworkError(e);
  }
  if (!r.ok) {
    let text: string;
    try {
      text = await r.text();
    } catch {
      text = r.statusText;
    }
    let detail: unknown;
    try {
      detail = JSON.parse(text);
    } catch {
      detail = undefined;
    }
    throw new HttpError(r.status, text || `${r.status} ${r.statusText}`, detail);
  }
  const body = await r.text();
  return (body ? JSON.parse(body) : null) as T;
}

function jsonInit(method: string, payload: unknown, init?: RequestInit): RequestInit {
  return {
    ...init,
    method,
    headers: { ...(init?.headers as Record<string, string> | undefined), 'Content-Type': 'application/json' },
    body: JSON.stringify(payload ?? {}),
  };
}

export function postJson<T = unknown>(path: string, payload: unknown, init?: RequestInit): Promise<T> {
  return request<T>(path, jsonInit('POST', payload, init));
}

export function putJson<T = unknown>(path: string, payload: unknown, init?: RequestInit): Promise<T> {
  return request<T>(path, jsonInit('PUT', payload, init));
}

/** A JSON body only when the payload has keys, else a bare POST. */
export function postOptional<T = unknown>(path: string, payload?: Record<string, unknown> | null, init?: RequestInit): Promise<T> {
  if (payload && Object.keys(payload).length > 0) return postJson<T>(path, payload, init);
  return request<T>(path, { ...init, method: 'POST' });
}

export interface ProjectInstance {
  project_id: string;
  qn_path: string;
  volume_uuid: string | null;
}

/** {project_instance} from an options object that carries one, else {}. */
export function instanceStamp(opts: unknown): { project_instance?: ProjectInstance } {
  if (opts && typeof opts === 'object' && 'project_instance' in opts && (opts as { project_instance?: unknown }).project_instance) {
    return { project_instance: (opts as { project_instance: ProjectInstance }).project_instance };
  }
  return {};
}
