// The backend's own message of a failed crowd request, or the section's text for the action.
import { HttpError } from '../../../api/http';

/** The reply's `detail` (a text, or an object's `message`); the fallback for anything else. */
export function backendMessage(e: unknown, fallback: string): string {
  if (!(e instanceof HttpError)) return fallback;
  const outer = e.detail;
  const d = outer && typeof outer === 'object' && !Array.isArray(outer) ? (outer as { detail?: unknown }).detail : undefined;
  if (typeof d === 'string' && d.trim()) return d;
  if (d && typeof d === 'object' && !Array.isArray(d)) {
    const m = (d as { message?: unknown }).message;
    if (typeof m === 'string' && m.trim()) return m;
  }
  return fallback;
}
