// Rendering the mix and stems: the pending saves first, then the job, followed on its event
// stream and by status reads every 2 s. The job id is stored per project so a restart picks it up.
import { backendStream, type BackendStream } from '../../../../api/backend';
import { apiPath, HttpError } from '../../../../api/http';
import type { Reply } from '../../../../api/client';

export const RENDER_KEY = 'quarn.mix.renderJobId.';
export const SAVE_FAILED = "Couldn't save your latest changes, so the render didn't start. Try again.";
export const START_FAILED = 'Render failed to start. Try again.';
export const FAILED = 'Render failed.';
export const RESULT_FAILED = "Render finished but its result couldn't be loaded.";
export const STATUS_EVERY_MS = 2_000;
export const LOUDNESS = [-14, -16, -23];
export const OUTPUTS = [
  { value: 'both', label: 'Stems + mix' },
  { value: 'mix', label: 'Mix only' },
  { value: 'stems', label: 'Stems only' },
] as const;

export const startLoudness = (lufs: unknown) => (LOUDNESS.includes(lufs as number) ? (lufs as number) : -14);

export interface RenderView {
  running: boolean;
  /** a cancel was asked for and the job has not ended yet */
  cancelling: boolean;
  line: string | null;
  error: string | null;
  result: Reply | null;
}

export interface RenderApi {
  flush(): Promise<void>;
  start(body: Reply): Promise<Reply>;
  status(jobId: string): Promise<Reply>;
  cancel(jobId: string): Promise<unknown>;
  project: string;
  /** the project's id stored with the job, so another instance of the same name drops it */
  projectId: string | null;
}

const plural = (n: number, w: string) => `${n} ${w}${n === 1 ? '' : 's'}`;

/** The done texts of a result. */
export function resultLines(r: Reply): string[] {
  const out: string[] = [];
  const pass = r.second_pass ?? r.loudness ?? r;
  if (typeof pass.integrated_lufs === 'number') out.push(`I: ${pass.integrated_lufs.toFixed(1)} LUFS · TP: ${Number(pass.true_peak_db ?? 0).toFixed(1)} dBTP`);
  if (r.normalization === 'dynamic') out.push('Stems not level-matched to the mix (dynamic normalization)');
  else if (typeof r.stems_below_db === 'number' && r.stems_below_db > 0) out.push(`Stems are ${r.stems_below_db.toFixed(1)} dB below the mix (the mix goes through the limiter)`);
  if (typeof r.excluded_clips === 'number' && r.excluded_clips > 0) out.push(`${plural(r.excluded_clips, 'clip')} excluded (not synced)`);
  if (typeof r.hint === 'string' && r.hint) out.push(r.hint);
  return out;
}

export class RenderJob {
  view: RenderView = { running: false, cancelling: false, line: null, error: null, result: null };
  private listeners = new Set<() => void>();
  private source: BackendStream | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private jobId: string | null = null;

  constructor(
    private api: RenderApi,
    private onFirstDone: () => void = () => {},
  ) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  get = () => this.view;
  private set(p: Partial<RenderView>) {
    this.view = { ...this.view, ...p };
    for (const l of [...this.listeners]) l();
  }

  private key() {
    return RENDER_KEY + this.api.project;
  }

  async start(outputs: string, loudness: number, identity: Reply): Promise<void> {
    this.set({ error: null, result: null });
    try {
      await this.api.flush();
    } catch {
      this.set({ error: SAVE_FAILED });
      return;
    }
    let r: Reply;
    try {
      r = await this.api.start({ outputs, loudness_lufs: loudness, ...identity });
    } catch {
      this.set({ error: START_FAILED });
      return;
    }
    this.follow(String(r.job_id));
  }

  /** Picks up a stored job after a restart. */
  resume(): void {
    try {
      const raw = localStorage.getItem(this.key());
      if (!raw) return;
      const stored = JSON.parse(raw) as { job_id: string; project_id: string | null };
      if (stored.project_id !== this.api.projectId) {
        localStorage.removeItem(this.key());
        return;
      }
      this.follow(stored.job_id);
    } catch {
      // nothing stored
    }
  }

  private follow(jobId: string): void {
    this.jobId = jobId;
    try {
      localStorage.setItem(this.key(), JSON.stringify({ job_id: jobId, project_id: this.api.projectId }));
    } catch {
      // storage refused: no pick-up after a restart
    }
    this.set({ running: true, line: null });
    if (typeof EventSource !== 'undefined') {
      const es = backendStream(apiPath(['projects', this.api.project, 'mix', 'stream'], { job_id: jobId }));
      this.source = es;
      const data = (e: Event) => {
        try {
          return JSON.parse((e as MessageEvent).data) as Reply;
        } catch {
          return {};
        }
      };
      es.addEventListener('stem_progress', (e) => {
        const d = data(e);
        this.set({ line: `Rendering ${d.device} (${d.i}/${d.n})…` });
      });
      es.addEventListener('measuring', () => this.set({ line: 'Measuring loudness…' }));
      es.addEventListener('mix_done', () => void this.read());
      es.addEventListener('render_error', (e) => this.finish({ error: data(e).message ?? FAILED }));
      es.addEventListener('render_cancelled', () => this.finish({}));
    }
    this.timer = setInterval(() => void this.read(), STATUS_EVERY_MS);
  }

  /** Asks the backend to stop the running job; its stream or status then ends the run. */
  async cancel(): Promise<void> {
    const id = this.jobId;
    if (!id || this.view.cancelling) return;
    this.set({ cancelling: true });
    try {
      await this.api.cancel(id);
    } catch {
      // the job goes on: the button is offered again
      if (this.jobId === id) this.set({ cancelling: false });
      return;
    }
    void this.read();
  }

  private async read(): Promise<void> {
    const id = this.jobId;
    if (!id) return;
    let s: Reply;
    try {
      s = await this.api.status(id);
    } catch (e) {
      if (e instanceof HttpError && e.status === 404) this.finish({});
      return;
    }
    const state = s.state ?? s.status;
    if (state === 'done' || state === 'completed') {
      if (!s.result || typeof s.result !== 'object') this.finish({ error: RESULT_FAILED });
      else {
        this.finish({ result: s.result });
        this.onFirstDone();
      }
    } else if (state === 'failed' || state === 'error') this.finish({ error: s.error ?? FAILED });
    else if (state === 'cancelled') this.finish({});
  }

  private finish(p: Partial<RenderView>): void {
    this.source?.close();
    this.source = null;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.jobId = null;
    try {
      localStorage.removeItem(this.key());
    } catch {
      // nothing stored
    }
    this.set({ running: false, cancelling: false, line: null, ...p });
  }

  dispose(): void {
    this.source?.close();
    if (this.timer) clearInterval(this.timer);
    this.listeners.clear();
  }
}
