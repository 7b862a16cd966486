// The jobs store: the background jobs of the open project and the recently finished ones.
import { cancelJob, type JobRecord } from '../api/client';
import { Store } from '../lib/store';

export const HIDDEN_KINDS: ReadonlySet<string> = new Set(['project.open', 'listen.window']);
/** Removed on finish without a recent entry. */
export const UNRECORDED_KINDS: ReadonlySet<string> = new Set(['xray.transcode', ...HIDDEN_KINDS]);
export const FINAL_STATES: ReadonlySet<string> = new Set(['done', 'failed', 'cancelled']);
export const RECENT_LIMIT = 8;

export interface Outcome {
  ok: boolean;
  message: string;
  cancelled?: true;
}

export interface StoreJob {
  id: string;
  label: string;
  kind: string;
  project: string | null;
  deviceIds: string[];
  phase: string | null;
  phaseProgress: number | null;
  etaS: number | null;
  state: string | undefined;
  /** done / total when the total is known, else null */
  progress: number | null;
  done: number;
  total: number | null;
  cancellable: boolean;
  cancel?: () => Promise<void>;
}

export interface FinishedJob extends StoreJob {
  outcome: Outcome;
  finishedAt: number;
}

export interface JobsSnapshot {
  jobs: StoreJob[];
  recent: FinishedJob[];
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function toStoreJob(r: JobRecord, cancel: (id: string) => Promise<unknown> = cancelJob): StoreJob {
  const total = num(r.progress?.total);
  const done = num(r.progress?.done) ?? 0;
  const job: StoreJob = {
    id: r.id,
    label: r.label ?? r.kind ?? r.id,
    kind: r.kind ?? '',
    project: r.project ?? null,
    deviceIds: Array.isArray(r.device_ids) ? r.device_ids : [],
    phase: r.phase ?? null,
    phaseProgress: num(r.phase_progress),
    etaS: num(r.eta_s),
    state: r.state,
    progress: total !== null && total > 0 ? done / total : null,
    done,
    total: total !== null && total > 0 ? total : null,
    cancellable: r.cancellable === true,
  };
  if (job.cancellable) {
    // the cancel action swallows failures: the job's own events tell what happened
    job.cancel = () => cancel(r.id).then(() => undefined, () => undefined);
  }
  return job;
}

/** "<label>: done", "<label>: cancelled", or the job's error ("<label>: failed" without one). */
export function outcomeOf(r: JobRecord): Outcome {
  const label = r.label ?? r.kind ?? r.id;
  if (r.state === 'done') return { ok: true, message: `${label}: done` };
  if (r.state === 'cancelled') return { ok: true, message: `${label}: cancelled`, cancelled: true };
  return { ok: false, message: r.error || `${label}: failed` };
}

export class JobsStore extends Store<JobsSnapshot> {
  constructor(private now: () => number = () => Date.now()) {
    super({ jobs: [], recent: [] });
  }

  private get snap(): JobsSnapshot {
    return this.state;
  }

  upsert(job: StoreJob): void {
    const i = this.snap.jobs.findIndex((j) => j.id === job.id);
    const jobs = this.snap.jobs.slice();
    if (i >= 0) jobs[i] = job;
    else jobs.push(job);
    this.set({ jobs });
  }

  replaceAll(jobs: StoreJob[]): void {
    this.set({ jobs });
  }

  remove(id: string): void {
    if (!this.snap.jobs.some((j) => j.id === id)) return;
    this.set({ jobs: this.snap.jobs.filter((j) => j.id !== id) });
  }

  finish(job: StoreJob, outcome: Outcome): void {
    const finished: FinishedJob = { ...job, progress: null, cancellable: false, cancel: undefined, outcome, finishedAt: this.now() };
    delete finished.cancel;
    const recent = [...this.snap.recent.filter((r) => r.id !== job.id), finished].slice(-RECENT_LIMIT);
    this.set({ jobs: this.snap.jobs.filter((j) => j.id !== job.id), recent });
  }

  markSeen(): void {
    if (this.snap.recent.length) this.set({ recent: [] });
  }

  /** Changing project: nothing of the previous project's jobs stays. */
  clear(): void {
    this.set({ jobs: [], recent: [] });
  }
}
