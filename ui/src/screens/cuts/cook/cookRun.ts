// One cook run: flush and pause the saves, start the job, follow its stream. A broken stream is
// closed (the browser would reconnect and replay) and the job's status read once: running →
// polled every 2 s; done → the document is read again; gone or failed → the "lost" text.
import { errorText } from '../../../api/errors';
import { CANCELLED_TEXT, LOST_TEXT, RUNNING_LABEL, START_FAILED, resultText, samePlan, type GenDone } from './cookText';
import { stoppedText, type CutsDocStore } from '../model/doc';
import type { Cut, CutsDoc } from '../model/types';

export const STATUS_POLL_MS = 2_000;

export interface StreamLike {
  addEventListener(type: string, fn: (e: MessageEvent) => void): void;
  onerror: ((e: Event) => void) | null;
  close(): void;
}

export interface CookDeps {
  store: CutsDocStore;
  generate(body: Record<string, unknown>): Promise<unknown>;
  stream(jobId: string): StreamLike;
  status(jobId: string): Promise<unknown>;
  cancel(jobId: string): Promise<unknown>;
  getDoc(): Promise<unknown>;
  /** live progress: "running" with the cuts placed so far, then the end text */
  update(s: CookState): void;
}

export interface CookState {
  running: boolean;
  jobId: string | null;
  placedLive: number;
  text: string | null;
  error: boolean;
  label: string | null;
}

const parse = (e: MessageEvent): Record<string, unknown> => {
  try {
    return JSON.parse(String(e.data)) as Record<string, unknown>;
  } catch {
    return {};
  }
};

export class CookRun {
  private st: CookState = { running: false, jobId: null, placedLive: 0, text: null, error: false, label: null };
  private src: StreamLike | null = null;
  private before: Cut[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private finished = false;

  constructor(private readonly d: CookDeps, private readonly zoomPass: boolean) {}

  private set(p: Partial<CookState>) {
    this.st = { ...this.st, ...p };
    this.d.update(this.st);
  }

  private kind() {
    return this.zoomPass ? 'zoom' : 'cook';
  }

  async start(body: Record<string, unknown>, seqId: string): Promise<void> {
    const doc = this.d.store.get().doc;
    this.before = doc?.sequences.find((s) => s.id === seqId)?.cuts ?? [];
    this.set({ running: true, text: null, error: false, label: RUNNING_LABEL[this.kind()] });
    const flushed = await this.d.store.flushAndPause();
    if (!flushed) {
      this.set({ running: false, error: true, text: stoppedText(this.zoomPass ? 'zoom' : 'cook', !!this.d.store.get().saveError), label: null });
      return;
    }
    let jobId: string;
    try {
      const r = (await this.d.generate(body)) as { job_id?: unknown };
      if (typeof r?.job_id !== 'string') throw new Error('');
      jobId = r.job_id;
    } catch (e) {
      this.d.store.resume();
      this.set({ running: false, error: true, text: errorText(e, START_FAILED[this.kind()]), label: null });
      return;
    }
    this.set({ jobId });
    this.follow(jobId, seqId, true);
  }

  private follow(jobId: string, seqId: string, mayReopen: boolean) {
    const src = this.d.stream(jobId);
    this.src = src;
    const mine = (data: Record<string, unknown>) => data.job_id === undefined || data.job_id === jobId;
    src.addEventListener('cut', (e) => {
      if (mine(parse(e))) this.set({ placedLive: this.st.placedLive + 1 });
    });
    src.addEventListener('gen_done', (e) => {
      const data = parse(e);
      if (mine(data)) void this.done(seqId, data as GenDone);
    });
    src.addEventListener('gen_cancelled', (e) => {
      if (mine(parse(e))) this.end(CANCELLED_TEXT[this.kind()], false, true);
    });
    src.addEventListener('gen_error', (e) => {
      const data = parse(e);
      if (mine(data)) this.end(typeof data.message === 'string' && data.message ? data.message : START_FAILED[this.kind()], true, true);
    });
    src.onerror = () => {
      src.close();
      if (this.finished) return;
      void this.lost(jobId, seqId, mayReopen);
    };
  }

  private async lost(jobId: string, seqId: string, mayReopen: boolean) {
    let job: Record<string, unknown> | null = null;
    try {
      job = ((await this.d.status(jobId)) as { job?: Record<string, unknown> | null })?.job ?? null;
    } catch {
      job = null;
    }
    if (this.finished) return;
    const status = job?.status;
    if (job && (status === 'running' || status === 'queued')) {
      if (mayReopen) this.follow(jobId, seqId, false);
      this.timer = setTimeout(() => void this.lost(jobId, seqId, false), STATUS_POLL_MS);
      return;
    }
    if (job && status === 'done') return void this.done(seqId, (job.result ?? {}) as GenDone);
    this.end(LOST_TEXT[this.kind()], true, true);
  }

  private async done(seqId: string, data: GenDone) {
    if (this.finished) return;
    this.finished = true;
    this.src?.close();
    if (this.timer) clearTimeout(this.timer);
    let text: string;
    try {
      const reply = await this.d.getDoc();
      const after = (reply as { document?: CutsDoc })?.document?.sequences?.find((s) => s.id === seqId)?.cuts ?? [];
      const same = !this.zoomPass && samePlan(this.before, after);
      this.d.store.adopt(reply, true);
      text = resultText({ ...data, zoom_only: this.zoomPass || data.zoom_only }, same);
    } catch {
      this.d.store.resume();
      text = resultText({ ...data, zoom_only: this.zoomPass || data.zoom_only }, false);
    }
    this.set({ running: false, text, error: false, label: null });
  }

  private end(text: string, error: boolean, resume: boolean) {
    if (this.finished) return;
    this.finished = true;
    this.src?.close();
    if (this.timer) clearTimeout(this.timer);
    if (resume) this.d.store.resume();
    this.set({ running: false, text, error, label: null });
  }

  /** "Cancel": asks the backend to stop; the stream tells when it did. */
  cancel(): void {
    if (this.st.jobId && this.st.running) void this.d.cancel(this.st.jobId).catch(() => {});
  }

  dispose(): void {
    this.finished = true;
    this.src?.close();
    if (this.timer) clearTimeout(this.timer);
  }
}
