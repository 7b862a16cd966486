// Opening a project by name: the open job is started, followed through the jobs events and a
// poll of the project's jobs, and the overlay's state is published to the frame.
import { errorText } from '../api/errors';
import type { ShellBackend } from './backend';
import type { JobRecord, ProjectDocument } from './types';

export const OVERLAY_DELAY_MS = 300;
export const STALL_MS = 20_000;
export const JOBS_POLL_MS = 2_000;
export const OPEN_KIND = 'project.open';

export interface OpeningState {
  name: string;
  jobId: string | null;
  phase: string | null;
  done: number;
  total: number;
  error: string | null;
  visible: boolean;
  stalled: boolean;
}

export interface OpenResult {
  name: string;
  read_only: boolean;
  notices: string[];
  relinked: unknown;
}

const FINAL = new Set(['done', 'failed', 'cancelled']);

/** The overlay's phase line. */
export function phaseLine(phase: string | null | undefined, done: number, total: number): string {
  const p = phase ?? '';
  const base =
    p === '' || p === 'reading'
      ? 'Reading project'
      : p === 'sources'
        ? 'Checking sources'
        : p === 'timeline'
          ? 'Compiling timeline'
          : p === 'conform'
            ? 'Scheduling conform'
            : p === 'relink'
              ? 'Looking for moved disks'
              : 'Opening project';
  if ((p === 'sources' || p === 'conform') && total > 0) return `${base} ${Math.min(done, total)}/${total}`;
  return base;
}

/** The overlay's error text: the missing-drive sentence for "Project not found", else the error. */
export function openErrorText(name: string, error: string): string {
  return error === 'Project not found' ? `Project "${name}" not found. The drive it's saved on may not be mounted.` : error;
}

const couldNotOpen = (name: string) => `Couldn't open "${name}".`;

type Listener = (s: OpeningState | null) => void;
type Opened = (result: OpenResult, doc: ProjectDocument) => void;

export class ProjectOpener {
  private state: OpeningState | null = null;
  private listeners = new Set<Listener>();
  private run = 0;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private poll: ReturnType<typeof setInterval> | undefined;
  private stall: ReturnType<typeof setTimeout> | undefined;
  private finalSeen = false;
  private finishing = false;
  private detach: (() => void) | null = null;

  constructor(
    private api: Pick<ShellBackend, 'openProjectJob' | 'listProjectJobs' | 'getProject'>,
    private events: EventTarget = window,
  ) {}

  snapshot(): OpeningState | null {
    return this.state;
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** The name being opened while the overlay works (the frame stops polling meanwhile). */
  busyWith(): string | null {
    return this.state && !this.state.error ? this.state.name : null;
  }

  open(name: string, onOpened: Opened): void {
    this.stop();
    const run = ++this.run;
    this.finalSeen = false;
    this.finishing = false;
    this.set({ name, jobId: null, phase: null, done: 0, total: 0, error: null, visible: false, stalled: false });
    this.timers.push(setTimeout(() => this.live(run) && this.patch({ visible: true }), OVERLAY_DELAY_MS));
    this.armStall(run);
    void this.start(run, name, onOpened);
  }

  /** Closes the overlay (its error and stall forms) and stops following. */
  close(): void {
    this.stop();
    this.set(null);
  }

  private live(run: number): boolean {
    return run === this.run && this.state !== null;
  }

  private async start(run: number, name: string, onOpened: Opened): Promise<void> {
    let jobId: unknown;
    try {
      jobId = (await this.api.openProjectJob(name))?.job_id;
    } catch (e) {
      if (this.live(run)) this.fail(errorText(e, couldNotOpen(name)));
      return;
    }
    if (!this.live(run)) return;
    if (typeof jobId !== 'string') {
      this.fail(couldNotOpen(name));
      return;
    }
    this.patch({ jobId });
    const onRecord = (job: unknown) => this.live(run) && this.record(run, job as JobRecord, onOpened);
    const onUpdate = (e: Event) => onRecord((e as CustomEvent).detail?.job ?? (e as CustomEvent).detail);
    const onDone = (e: Event) => {
      const d = (e as CustomEvent).detail ?? {};
      onRecord({ ...(d.job ?? {}), id: d.id ?? d.job?.id, kind: d.kind ?? d.job?.kind, project: d.project ?? d.job?.project, state: d.state ?? d.job?.state ?? 'done' });
    };
    const pollOnce = () => {
      this.api.listProjectJobs(name).then(
        (r) => {
          for (const j of Array.isArray(r?.jobs) ? r.jobs : []) onRecord(j);
        },
        () => undefined,
      );
    };
    this.events.addEventListener('quarn:jobs-update', onUpdate);
    this.events.addEventListener('quarn:jobs-done', onDone);
    this.events.addEventListener('quarn:jobs-resync', pollOnce);
    this.detach = () => {
      this.events.removeEventListener('quarn:jobs-update', onUpdate);
      this.events.removeEventListener('quarn:jobs-done', onDone);
      this.events.removeEventListener('quarn:jobs-resync', pollOnce);
    };
    this.poll = setInterval(pollOnce, JOBS_POLL_MS);
    pollOnce();
  }

  private record(run: number, job: JobRecord, onOpened: Opened): void {
    const s = this.state;
    if (!s || !job || typeof job !== 'object') return;
    const ours = s.jobId !== null && job.id === s.jobId;
    if (!ours && !(job.kind === OPEN_KIND && job.project === s.name && (s.jobId === null || job.id === undefined))) return;
    const state = job.state ?? 'running';
    const final = FINAL.has(state);
    // a finished record is never replaced by an older running one
    if (this.finalSeen && !final) return;
    if (final) {
      if (this.finalSeen) return;
      this.finalSeen = true;
    }
    const phase = job.phase ?? null;
    const done = Number(job.progress?.done ?? 0) || 0;
    const total = Number(job.progress?.total ?? 0) || 0;
    if (phase !== s.phase || done !== s.done || total !== s.total) {
      this.patch({ phase, done, total, stalled: false });
      this.armStall(run);
    }
    if (state === 'done') void this.finish(run, s.name, job, onOpened);
    else if (final) this.fail(job.error || couldNotOpen(s.name));
  }

  private async finish(run: number, name: string, job: JobRecord, onOpened: Opened): Promise<void> {
    if (this.finishing) return;
    this.finishing = true;
    this.unfollow();
    let doc: ProjectDocument;
    try {
      doc = await this.api.getProject(name);
    } catch (e) {
      if (this.live(run)) this.fail(errorText(e, couldNotOpen(name)));
      return;
    }
    if (!this.live(run)) return;
    const r = (job.result ?? {}) as Partial<OpenResult>;
    const result: OpenResult = {
      name: typeof r.name === 'string' && r.name ? r.name : name,
      read_only: r.read_only === true,
      notices: Array.isArray(r.notices) ? r.notices.filter((n): n is string => typeof n === 'string') : [],
      relinked: r.relinked ?? null,
    };
    this.stop();
    this.set(null);
    onOpened(result, doc);
  }

  private fail(error: string): void {
    this.unfollow();
    this.clearTimers();
    this.patch({ error, visible: true, stalled: false });
  }

  private armStall(run: number): void {
    clearTimeout(this.stall);
    this.stall = setTimeout(() => this.live(run) && !this.state?.error && this.patch({ stalled: true, visible: true }), STALL_MS);
  }

  private unfollow(): void {
    clearInterval(this.poll);
    this.poll = undefined;
    this.detach?.();
    this.detach = null;
  }

  private clearTimers(): void {
    this.timers.forEach(clearTimeout);
    this.timers = [];
    clearTimeout(this.stall);
  }

  private stop(): void {
    this.run++;
    this.unfollow();
    this.clearTimers();
  }

  private patch(p: Partial<OpeningState>): void {
    if (this.state) this.set({ ...this.state, ...p });
  }

  private set(s: OpeningState | null): void {
    this.state = s;
    this.listeners.forEach((l) => l(s));
  }
}
