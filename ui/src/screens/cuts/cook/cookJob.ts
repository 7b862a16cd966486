// The cook's job record in the jobs store: shown from the moment the backend gives the job id
// until its own record arrives on the jobs stream (which replaces it) or the run ends.
import type { JobsStore, StoreJob } from '../../../live/jobsStore';
import { RUNNING_LABEL } from './cookText';

export const COOK_JOB_KIND = 'cuts.generate';

export class CookJobRecord {
  private mine = new Map<string, StoreJob>();

  constructor(private readonly jobs: Pick<JobsStore, 'get' | 'upsert' | 'remove'>) {}

  /** The job started: recorded unless the backend's record is already there. */
  started(id: string, project: string, zoomOnly: boolean): void {
    if (this.jobs.get().jobs.some((j) => j.id === id)) return;
    const job: StoreJob = {
      id,
      label: RUNNING_LABEL[zoomOnly ? 'zoom' : 'cook'],
      kind: COOK_JOB_KIND,
      project,
      deviceIds: [],
      phase: null,
      phaseProgress: null,
      etaS: null,
      state: 'running',
      progress: null,
      done: 0,
      total: null,
      cancellable: false,
    };
    this.mine.set(id, job);
    this.jobs.upsert(job);
  }

  /** The run ended: our record goes; the backend's own record is left to the jobs stream. */
  ended(id: string): void {
    const job = this.mine.get(id);
    this.mine.delete(id);
    if (job && this.jobs.get().jobs.find((j) => j.id === id) === job) this.jobs.remove(id);
  }
}
