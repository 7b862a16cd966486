// Errors turned into user texts.
import { HttpError } from './http';

/** Shown when a project's .qn file cannot be written. */
export const READ_ONLY_TOOLTIP = 'This project is read-only: its .qn file cannot be written.';

function innerDetail(e: HttpError): unknown {
  const d = e.detail;
  return d && typeof d === 'object' && 'detail' in d ? (d as { detail: unknown }).detail : undefined;
}

/**
 * The text of an error: for an `HttpError` the reply's inner `detail` (a string; a list's
 * first element or its `msg`; an object's `message`, except the project-changed refusal,
 * which gives the default), else the reply's text when it is not JSON (a JSON reply without
 * a text of its own gives the default, never its raw JSON); any other error's message; the
 * default otherwise. A blank text counts as none: a failure never reads as nothing.
 */
export function errorText(e: unknown, fallback = 'Sync failed to start.'): string {
  return readText(e) ?? fallback;
}

/** A text that says something: a string that is not blank. */
const said = (x: unknown): string | null => (typeof x === 'string' && x.trim() !== '' ? x : null);

/** The error's own text, or null when it has none (see `errorText`). */
function readText(e: unknown): string | null {
  if (e instanceof HttpError) {
    const d = innerDetail(e);
    if (typeof d === 'string') return said(d);
    if (Array.isArray(d) && d.length > 0) {
      const first = d[0];
      if (typeof first === 'string') return said(first);
      if (first && typeof first === 'object') return said((first as { msg?: unknown }).msg);
    }
    if (d && typeof d === 'object' && !Array.isArray(d)) {
      if ((d as { code?: unknown }).code === 'mix_project_changed') return null;
      if (typeof (d as { message?: unknown }).message === 'string') return said((d as { message: string }).message);
    }
    return e.detail === undefined ? said(e.message) : null;
  }
  if (e instanceof Error) return said(e.message);
  return null;
}

export interface ErrorInfo {
  status: number;
  detail: string;
  code?: string;
  path?: string;
  source_id?: string;
  name?: string;
}

/** The first run that starts with "/" and holds no blank, quote or guillemet, trailing punctuation removed. */
export function pathInText(text: string): string | undefined {
  const m = text.match(/\/[^\s"'«»]*/);
  if (!m) return undefined;
  const p = m[0].replace(/[.,;:)]+$/, '');
  return p || undefined;
}

/** The error text with the default "Something went wrong." and the inner detail's fields. */
export function errorInfo(e: unknown, fallback = 'Something went wrong.'): ErrorInfo {
  const info: ErrorInfo = { status: e instanceof HttpError ? e.status : 0, detail: errorText(e, fallback) };
  if (e instanceof HttpError) {
    const d = innerDetail(e);
    if (d && typeof d === 'object' && !Array.isArray(d)) {
      const o = d as Record<string, unknown>;
      const code = o.code ?? o.error;
      if (typeof code === 'string') info.code = code;
      for (const k of ['path', 'source_id', 'name'] as const) if (typeof o[k] === 'string') info[k] = o[k] as string;
    }
    if (e.status === 409 && info.path === undefined) {
      const p = pathInText(info.detail);
      if (p) info.path = p;
    }
    if (e.status === 423 && info.code === undefined) info.code = 'read_only';
  }
  return info;
}
