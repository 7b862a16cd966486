// Window events through which screens hear about jobs and notices.
import type { JobRecord } from '../api/client';

export const JOBS_DONE = 'quarn:jobs-done';
export const JOBS_UPDATE = 'quarn:jobs-update';
export const JOBS_RESYNC = 'quarn:jobs-resync';
export const PCM_AVAILABLE = 'quarn:pcm-available';
/** A "conform.audio" or "listen.window" job changed (the review's listen contexts ask again). */
export const FRAME_JOB = 'quarn:frame-job';
export const NOTICE = 'quarn:notice';

export interface JobsDoneDetail {
  id: string;
  kind: string | undefined;
  project: string | null;
  state: string;
  label: string | undefined;
  job: JobRecord;
}

export interface NoticeDetail {
  text: string;
  tone: 'info' | 'success' | 'warning' | 'error';
  project: string | null;
}

export function raise(name: string, detail?: unknown): void {
  if (typeof window === 'undefined' || typeof window.dispatchEvent !== 'function') return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Raises "quarn:notice"; the toasts show it. */
export function notify(text: string, tone: NoticeDetail['tone'] = 'info', project: string | null = null): void {
  raise(NOTICE, { text, tone, project } satisfies NoticeDetail);
}
