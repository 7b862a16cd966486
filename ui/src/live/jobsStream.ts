// The jobs stream: server-sent job events feeding the jobs store and the window events.
import type { JobRecord } from '../api/client';
import { FRAME_JOB, JOBS_DONE, JOBS_RESYNC, JOBS_UPDATE, PCM_AVAILABLE, raise } from './events';
import { FINAL_STATES, HIDDEN_KINDS, UNRECORDED_KINDS, outcomeOf, toStoreJob, type JobsStore } from './jobsStore';

/** Kinds whose progress in frames means decoded audio is there to play. */
export const FRAME_KINDS: ReadonlySet<string> = new Set(['conform.audio', 'listen.window']);
export const PCM_SEEN_LIMIT = 4_096;

/** Raises "quarn:pcm-available" the first time a frame-carrying job has frames done. */
export class PcmAvailability {
  private seen = new Set<string>();
  constructor(private limit = PCM_SEEN_LIMIT) {}

  check(r: JobRecord): void {
    if (!r || !FRAME_KINDS.has(r.kind ?? '')) return;
    const p = r.progress;
    if (!p || p.unit !== 'frames' || !(typeof p.done === 'number' && p.done > 0)) return;
    if (this.seen.has(r.id)) return;
    this.seen.add(r.id);
    if (this.seen.size > this.limit) this.seen.delete(this.seen.values().next().value as string);
    raise(PCM_AVAILABLE, { id: r.id, kind: r.kind, project: r.project ?? null });
  }
}

export interface EventSourceLike {
  onopen: ((ev: unknown) => void) | null;
  addEventListener(type: string, fn: (ev: { data: string }) => void): void;
  close(): void;
}

function parse(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return undefined;
  }
}

const isRecord = (v: unknown): v is JobRecord =>
  !!v && typeof v === 'object' && typeof (v as { id?: unknown }).id === 'string';

/**
 * Handles the stream of one open project (or none): the stream carries every project's jobs
 * and the filtering is ours.
 */
export class JobsStream {
  constructor(
    private store: JobsStore,
    private project: string | null,
    private pcm: PcmAvailability,
  ) {}

  private mine(r: JobRecord): boolean {
    return this.project === null || (r.project ?? null) === this.project;
  }

  opened(): void {
    raise(JOBS_RESYNC);
  }

  snapshot(data: string): void {
    const v = parse(data) as { jobs?: unknown } | undefined;
    if (!v || !Array.isArray(v.jobs)) return;
    const records = v.jobs.filter(isRecord);
    for (const r of records) this.pcm.check(r);
    this.store.replaceAll(
      records
        .filter((r) => this.mine(r) && !HIDDEN_KINDS.has(r.kind ?? '') && !FINAL_STATES.has(r.state ?? ''))
        .map((r) => toStoreJob(r)),
    );
  }

  upsert(data: string): void {
    const r = parse(data);
    if (!isRecord(r)) return;
    if (r.kind === 'project.open') raise(JOBS_UPDATE, r);
    if (FRAME_KINDS.has(r.kind ?? '')) raise(FRAME_JOB, { id: r.id, kind: r.kind, project: r.project ?? null });
    this.pcm.check(r);
    if (this.mine(r) && !HIDDEN_KINDS.has(r.kind ?? '')) this.store.upsert(toStoreJob(r));
  }

  done(data: string): void {
    const r = parse(data);
    if (!isRecord(r)) return;
    raise(JOBS_DONE, { id: r.id, kind: r.kind, project: r.project ?? null, state: r.state ?? 'done', label: r.label, job: r });
    if (!this.mine(r)) return;
    if (UNRECORDED_KINDS.has(r.kind ?? '')) this.store.remove(r.id);
    else this.store.finish(toStoreJob(r), outcomeOf({ ...r, state: r.state ?? 'done' }));
  }

  /** Wires the handlers to an event source; returns the close function. */
  attach(source: EventSourceLike): () => void {
    source.onopen = () => this.opened();
    source.addEventListener('jobs.snapshot', (e) => this.snapshot(e.data));
    source.addEventListener('job.upsert', (e) => this.upsert(e.data));
    source.addEventListener('job.done', (e) => this.done(e.data));
    return () => {
      source.onopen = null;
      source.close();
    };
  }
}
