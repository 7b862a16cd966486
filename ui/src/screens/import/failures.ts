// Import failures as the Import screen's toasts: the backend's refusal of a start (status,
// code, message) becomes eyebrow, title, text, figures and hint, or the question whether to
// import an already imported source anyway.
import { errorInfo, errorText } from '../../api/errors';
import { HttpError } from '../../api/http';
import { formatBytes } from '../../lib/format';

export type Tone = 'error' | 'warning' | 'info';

/** How long a toast of each tone stays. */
export const TOAST_MS: Record<Tone, number> = { error: 12_000, warning: 10_000, info: 5_000 };

export interface ImportToast {
  tone: Tone;
  eyebrow: string;
  title: string;
  text?: string;
  figures?: [string, string][];
  hint?: string;
  /** a button that acts on the refusal (the toast closes with it) */
  action?: { label: string; run: () => void };
}

/** The code of a 507 refusal: the project disk cannot hold the copy. */
export const DISK_SPACE = 'insufficient_disk_space';

/** The flag of a 409 `already_imported` that allows repeating the start with `force`. */
export const CAN_FORCE = 'can_force';

export type ImportFailure =
  | { kind: 'toast'; toast: ImportToast }
  /** an already imported source that may be imported again: the dialog's text */
  | { kind: 'force'; toast: ImportToast; question: string };

function innerDetail(e: unknown): Record<string, unknown> {
  if (!(e instanceof HttpError)) return {};
  const d = e.detail as { detail?: unknown } | undefined;
  const inner = d && typeof d === 'object' ? d.detail : undefined;
  return inner && typeof inner === 'object' && !Array.isArray(inner) ? (inner as Record<string, unknown>) : {};
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A reply whose message cannot be shown: a server error, a body that is not JSON, no reply at all. */
function unreadable(e: unknown): boolean {
  if (!(e instanceof HttpError)) return !(e instanceof Error) || e.name === 'ApiNetworkError' || e.name === 'TypeError';
  return e.status >= 500 || e.detail === undefined;
}

/** The toast (or force question) for a refused import of the source named `name` (null when unknown). */
export function importFailure(e: unknown, name: string | null): ImportFailure {
  const info = errorInfo(e, '');
  const detail = innerDetail(e);
  const message = errorText(e, '');
  if (info.status === 507 && info.code === DISK_SPACE) {
    const needed = num(detail.needed_bytes);
    const free = num(detail.free_bytes);
    const missing = num(detail.missing_bytes) ?? (needed !== null && free !== null ? Math.max(0, needed - free) : null);
    const figures: [string, string][] = [];
    if (needed !== null) figures.push(['Needed', formatBytes(needed)]);
    if (free !== null) figures.push(['Free', formatBytes(free)]);
    if (missing !== null) figures.push(['Missing', formatBytes(missing)]);
    return {
      kind: 'toast',
      toast: {
        tone: 'error',
        eyebrow: 'Disk space',
        title: name ? `Import of ${name} blocked` : 'Import blocked',
        text: "The project volume doesn't have enough space to copy all the files.",
        figures,
        hint: 'Free up space on the project disk or import as Link.',
      },
    };
  }
  if (info.status === 409 && info.code === 'cancelled_auto_retry') {
    return { kind: 'toast', toast: { tone: 'warning', eyebrow: 'Import cancelled', title: `${name ?? 'Source'}: import already cancelled`, hint: 'Click Import to retry manually.' } };
  }
  if (info.status === 409 && info.code === 'already_imported') {
    const toast: ImportToast = { tone: 'info', eyebrow: 'Already imported', title: name ?? 'This source' };
    if (detail[CAN_FORCE] === true) {
      const question = name ? `“${name}” is already imported in this project.` : 'This source is already imported in this project.';
      return { kind: 'force', toast, question };
    }
    return { kind: 'toast', toast };
  }
  if (info.status === 400 && message.includes('No media files')) {
    return {
      kind: 'toast',
      toast: {
        tone: 'warning',
        eyebrow: 'Empty card',
        title: `${name ?? 'Source'}: no importable files`,
        text: "Ruxo didn't find any recognizable video, audio or photos on this source.",
        hint: "Check that the card contains supported files or that they haven't already been deleted.",
      },
    };
  }
  if (info.status === 400 && message.includes('Source path does not exist')) {
    return {
      kind: 'toast',
      toast: {
        tone: 'error',
        eyebrow: 'Drive offline',
        title: 'Source no longer available',
        text: 'The drive was unmounted while Ruxo was trying to read it.',
        hint: 'Reconnect the drive and retry.',
      },
    };
  }
  return {
    kind: 'toast',
    toast: {
      tone: 'error',
      eyebrow: 'Error',
      title: `${name ?? 'Import'} failed`,
      text: unreadable(e) || message === '' ? 'Import could not start. The log has the details.' : message,
      hint: 'If the problem persists, check that the drive is still mounted and retry.',
    },
  };
}
