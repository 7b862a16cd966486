// The Sync screen's run controller: opening reads, starting and joining runs, the run stream,
// the 500 ms status poll, the audio warm-up watch and finishing each run once.
import { errorText } from '../../../api/errors';
import { HttpError } from '../../../api/http';
import { Store } from '../../../lib/store';
import { EMPTY_LIVE, clipProgressResult, reduceSnapshot, upsert, type LiveResults } from './liveResults';
import { mergePhase, type PhaseCount, type PhaseTotals } from './progress';
import type { EventSourceLike, RunEventType } from './stream';
import { followRun } from './stream';

export const STATUS_POLL_MS = 500;
export const WARMUP_POLL_MS = 2_000;
export const DONE_HOLD_MS = 1_400;
export const RUN_FAILED = 'Sync failed. Check that the cameras and audio are reachable and try again.';

type Reply = Record<string, any>;

/** The calls the controller makes (the project client's methods and the stream opener). */
export interface RunApi {
  syncStatus(p: string): Promise<Reply>;
  corvaneClipNames(p: string): Promise<Reply>;
  corvaneFormerplace(p: string): Promise<Reply>;
  corvaneAudioWarmup(p: string): Promise<Reply>;
  corvaneWarmupStatus(p: string): Promise<Reply>;
  corvaneStatus(p: string): Promise<Reply>;
  corvaneRun(p: string, body: Reply): Promise<Reply>;
  openStream(p: string, runId: string): EventSourceLike;
}

export interface RunHost {
  /** the project's timeline rate */
  fps(): number;
  /** a "sync.run" job of the project is running */
  syncJobRunning(): boolean;
  reload(): void;
  queueMoment(moment: string): void;
  /** the audio preparation finished: the project's waveforms are refreshed */
  warmupEnded(): void;
}

export type RunStateName = 'idle' | 'running' | 'done' | 'error';
export type Mode = 'smart' | 'full';

export interface RunState {
  running: boolean;
  runId: string | null;
  mode: Mode;
  totalClips: number;
  errorMessage: string | null;
  statusError: string | null;
  totals: PhaseTotals;
  lastPhase: PhaseCount | null;
  live: LiveResults;
  doneFlag: boolean;
  state: RunStateName;
  durations: Record<string, number>;
  clipNames: Record<string, { name: string; duration_seconds?: number | null }[]>;
  estimates: Record<string, { clip_name: string; est_offset_seconds: number; confidence?: string }[]>;
  warmup: { running: boolean; done: number; total: number };
  ioWarnings: { volume_name: string; mb_s: number; usb2?: boolean }[];
  /** the first reads have answered */
  loaded: boolean;
}

const INITIAL: RunState = {
  running: false,
  runId: null,
  mode: 'smart',
  totalClips: 0,
  errorMessage: null,
  statusError: null,
  totals: {},
  lastPhase: null,
  live: EMPTY_LIVE,
  doneFlag: false,
  state: 'idle',
  durations: {},
  clipNames: {},
  estimates: {},
  warmup: { running: false, done: 0, total: 0 },
  ioWarnings: [],
  loaded: false,
};

const obj = (v: unknown): Reply => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Reply) : {});
const isNetwork = (e: unknown) => !(e instanceof HttpError);
const FINAL_STATES = new Set(['done', 'error', 'failed', 'cancelled']);

/** "Couldn't read the sync status: <message without its final full stop>. Reopen…" */
export function statusReadText(e: unknown): string {
  const m = errorText(e, 'unknown error').replace(/\.$/, '');
  return `Couldn't read the sync status: ${m}. Reopen this tab to try again.`;
}

export class RunController extends Store<RunState> {
  private gen = 0;
  private finished = new Set<string>();
  private closeStream: (() => void) | null = null;
  private streamRun: string | null = null;
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private warmTimer: ReturnType<typeof setTimeout> | null = null;
  private doneTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  private lastStarted: string | null = null;
  private posting = false;

  constructor(
    private api: RunApi,
    private project: string,
    private host: RunHost,
  ) {
    super(INITIAL);
  }

  /** What the screen last committed: read from here on by the stream and the polls. */
  setHost(host: RunHost): void {
    this.host = host;
  }

  /** The answer belongs to the current generation. */
  private current(gen: number): boolean {
    return gen === this.gen && !this.disposed;
  }

  private patch(p: Partial<RunState>): void {
    this.set(p);
  }

  /** The opening reads; `synced` and `runState` from the project document. */
  open(doc: { synced: boolean; runState?: string | null; runId?: string | null }): void {
    const gen = this.gen;
    const p = this.project;
    this.refetchDurations();
    this.api.corvaneClipNames(p).then(
      (r) => this.current(gen) && this.patch({ clipNames: obj(r?.clips) as RunState['clipNames'] }),
      () => undefined,
    );
    if (!doc.synced) {
      this.api.corvaneFormerplace(p).then(
        (r) => this.current(gen) && this.patch({ estimates: obj(r?.positions) as RunState['estimates'] }),
        () => undefined,
      );
    }
    this.api.corvaneAudioWarmup(p).then(
      () => this.current(gen) && this.watchWarmup(gen, false, 0),
      () => undefined,
    );
    this.api.corvaneStatus(p).then(
      (r) => {
        if (!this.current(gen)) return;
        this.patch({ ioWarnings: Array.isArray(r?.io_warnings) ? r.io_warnings : [], loaded: true });
        const id = typeof r?.run_id === 'string' ? r.run_id : null;
        if (r?.state === 'running' && id && !this.finished.has(id)) this.join(id);
        else if (doc.runState === 'running' || this.host.syncJobRunning()) this.join(doc.runId ?? id);
      },
      (e) => {
        if (!this.current(gen)) return;
        this.patch({ statusError: statusReadText(e), loaded: true });
        if (doc.runState === 'running' || this.host.syncJobRunning()) this.join(doc.runId ?? null);
      },
    );
  }

  refetchDurations(): void {
    const gen = this.gen;
    this.api.syncStatus(this.project).then(
      (r) => this.current(gen) && this.patch({ durations: obj(r?.durations) as Record<string, number> }),
      () => undefined,
    );
  }

  /** Reads the warm-up status at once and every 2 s until it ran and stopped (or two idle reads). */
  private watchWarmup(gen: number, ran: boolean, idle: number): void {
    this.api.corvaneWarmupStatus(this.project).then(
      (r) => {
        if (!this.current(gen)) return;
        const running = r?.running === true;
        const done = Number(r?.done) || 0;
        const total = Number(r?.total) || 0;
        this.patch({ warmup: { running, done, total } });
        if (!running && ran) {
          this.refetchDurations();
          this.host.warmupEnded();
          return;
        }
        const idleNow = running ? 0 : idle + 1;
        if (!running && idleNow >= 2) return;
        this.warmTimer = setTimeout(() => this.watchWarmup(gen, ran || running, idleNow), WARMUP_POLL_MS);
      },
      () => {
        if (this.current(gen)) this.warmTimer = setTimeout(() => this.watchWarmup(gen, ran, idle), WARMUP_POLL_MS);
      },
    );
  }

  /** Starts a run in the chosen mode ("Sync cameras", "Full sync", "Retry"). */
  start(mode: Mode = this.state.mode): void {
    if (this.state.running) return;
    const gen = ++this.gen;
    this.stopStream();
    this.clearDone();
    this.patch({ running: true, runId: null, state: 'running', totals: {}, lastPhase: null, live: EMPTY_LIVE, errorMessage: null, mode, doneFlag: false });
    this.schedulePoll(gen);
    this.posting = true;
    const answered = () => {
      if (gen === this.gen) this.posting = false;
    };
    this.api.corvaneRun(this.project, { mode }).then(
      (r) => {
        answered();
        if (!this.current(gen)) return;
        const id = typeof r?.run_id === 'string' ? r.run_id : this.state.runId;
        const state = String(r?.state ?? 'done');
        if (!FINAL_STATES.has(state)) {
          // an asynchronous backend answers at once: the run goes on under this id
          if (id && !this.finished.has(id)) this.follow(id);
          return;
        }
        this.finish(id, state, Number(r?.results_count ?? r?.results?.length ?? 0), r?.message);
      },
      (e) => {
        answered();
        if (!this.current(gen)) return;
        if (!isNetwork(e) && (e as HttpError).status !== 409) {
          this.rest(errorText(e, 'Sync failed to start.'));
          return;
        }
        this.api.corvaneStatus(this.project).then(
          (s) => {
            if (!this.current(gen)) return;
            const id = typeof s?.run_id === 'string' ? s.run_id : null;
            if (s?.state === 'running' && id && !this.finished.has(id)) {
              this.follow(id);
            } else if (isNetwork(e) && id && !this.finished.has(id) && (this.state.runId === null || this.state.runId === id)) {
              this.finish(id, String(s?.state ?? 'error'), Array.isArray(s?.results) ? s.results.length : 0, s?.message);
            } else {
              this.rest(errorText(e, 'Sync failed to start.'));
            }
          },
          () => this.current(gen) && this.rest(errorText(e, 'Sync failed to start.')),
        );
      },
    );
  }

  /** Joins a run already under way (its id may come later from the status poll). */
  join(runId: string | null): void {
    if (runId && this.finished.has(runId)) return;
    this.patch({ running: true, state: 'running' });
    if (runId) this.follow(runId);
    this.schedulePoll(this.gen);
  }

  private follow(runId: string): void {
    this.patch({ running: true, state: 'running', runId });
    if (this.streamRun === runId) return;
    this.stopStream();
    this.streamRun = runId;
    const gen = this.gen;
    this.closeStream = followRun(this.api.openStream(this.project, runId), runId, (type, data) => {
      if (this.current(gen)) this.onEvent(runId, type, data);
    });
  }

  private stopStream(): void {
    this.closeStream?.();
    this.closeStream = null;
    this.streamRun = null;
  }

  private onEvent(runId: string, type: RunEventType, d: Record<string, any>): void {
    if (this.finished.has(runId)) return;
    const s = this.state;
    switch (type) {
      case 'run_started':
        if (d.run_id !== undefined && d.run_id !== this.lastStarted) {
          this.lastStarted = d.run_id;
          this.clearDone();
          this.patch({ totalClips: Number(d.total_clips) || 0, totals: {}, lastPhase: null, live: EMPTY_LIVE, errorMessage: null, doneFlag: false });
        } else this.patch({ totalClips: Number(d.total_clips) || 0 });
        break;
      case 'phase_progress': {
        const c = { phase: String(d.phase), done: Number(d.done) || 0, total: Number(d.total) || 0 };
        this.patch({ lastPhase: c, totals: mergePhase(s.totals, c) });
        break;
      }
      case 'clip_progress': {
        const r = clipProgressResult(d);
        if (r) this.patch({ live: upsert(s.live, r) });
        break;
      }
      case 'placement_snapshot': {
        const live = reduceSnapshot(s.live, d, this.host.fps());
        if (live !== s.live) this.patch({ live });
        break;
      }
      case 'run_complete':
        this.finish(runId, 'done', Number(d.results_count) || 0);
        break;
      case 'run_error':
        this.finish(runId, 'error', 0, d.message);
        break;
      case 'run_cancelled':
        this.patch({ live: reduceSnapshot(s.live, d, this.host.fps(), true) });
        this.finish(runId, 'cancelled', 0);
        break;
    }
  }

  /** Polls the status every 500 ms while running; one request at a time. */
  private schedulePoll(gen: number): void {
    if (this.pollTimer || this.polling) return;
    this.pollTimer = setTimeout(() => {
      this.pollTimer = null;
      if (!this.current(gen) || !this.state.running) return;
      this.polling = true;
      this.api.corvaneStatus(this.project).then(
        (r) => {
          this.polling = false;
          if (!this.current(gen) || !this.state.running) return;
          const id = typeof r?.run_id === 'string' ? r.run_id : null;
          if (r?.state === 'running') {
            if (id && id !== this.state.runId && !this.finished.has(id)) this.follow(id);
          } else if (!this.host.syncJobRunning()) {
            const followed = this.state.runId;
            const count = Array.isArray(r?.results) ? r.results.length : 0;
            if (followed && this.streamRun === followed && (id === null || id === followed)) this.finish(followed, String(r?.state ?? 'idle'), count, r?.message);
            else if (!followed && !this.posting) this.finish(null, 'idle', 0);
          }
          if (this.state.running) this.schedulePoll(gen);
        },
        () => {
          this.polling = false;
          if (this.current(gen) && this.state.running) this.schedulePoll(gen);
        },
      );
    }, STATUS_POLL_MS);
  }

  /** Finishes a run once per id: error text, done flag, tour moment, mode, durations, reload. */
  finish(runId: string | null, state: string, count: number, message?: unknown): void {
    if (runId) {
      if (this.finished.has(runId)) return;
      this.finished.add(runId);
    }
    if (this.streamRun === runId || runId === null) this.stopStream();
    this.clearPoll();
    const base = { running: false, runId: null, mode: 'smart' as Mode };
    if (state === 'done') {
      this.patch({ ...base, state: 'done', errorMessage: null, doneFlag: true });
      this.doneTimer = setTimeout(() => {
        this.doneTimer = null;
        this.patch({ doneFlag: false, live: EMPTY_LIVE });
      }, DONE_HOLD_MS);
      if (count > 0) this.host.queueMoment('sync.first-results');
    } else if (state === 'error' || state === 'failed') {
      const text = typeof message === 'string' && message.trim() ? message.trim() : RUN_FAILED;
      this.patch({ ...base, state: 'error', errorMessage: text, live: EMPTY_LIVE });
    } else {
      this.patch({ ...base, state: 'idle' });
    }
    this.refetchDurations();
    this.host.reload();
  }

  private rest(message: string): void {
    this.stopStream();
    this.clearPoll();
    this.patch({ running: false, runId: null, state: 'error', errorMessage: message, mode: 'smart' });
  }

  setMode(mode: Mode): void {
    this.patch({ mode });
  }

  private clearPoll(): void {
    if (this.pollTimer) clearTimeout(this.pollTimer);
    this.pollTimer = null;
  }

  private clearDone(): void {
    if (this.doneTimer) clearTimeout(this.doneTimer);
    this.doneTimer = null;
  }

  /** The screen closes or the project changes: every answer after this is dropped. */
  dispose(): void {
    this.gen++;
    this.disposed = true;
    this.stopStream();
    this.clearPoll();
    this.clearDone();
    if (this.warmTimer) clearTimeout(this.warmTimer);
  }
}
