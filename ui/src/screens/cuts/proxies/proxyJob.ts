// Following a proxy job: its event stream counts the clips; a broken stream is closed (the
// browser would reconnect and replay) and the job's status read: still running → read again
// every 2 s; another job or none → the "lost" text; failed without a text → its default.
import { STATUS_POLL_MS, type StreamLike } from '../cook/cookRun';
import { PROXY_EVENTS, PROXY_FAILED_TEXT, PROXY_LOST_TEXT } from './proxyState';

export interface ProxyJobState {
  jobId: string;
  running: boolean;
  done: number;
  total: number;
  failed: number;
  cancelled: boolean;
  error: string | null;
}

export interface ProxyJobDeps {
  stream(jobId: string): StreamLike;
  status(jobId: string): Promise<unknown>;
  update(s: ProxyJobState): void;
  /** the job ended (any way): the proxy state and the wall are read again */
  ended(): void;
}

type Obj = Record<string, unknown>;
const parse = (e: MessageEvent): Obj => {
  try {
    const v = JSON.parse(String(e.data));
    return v && typeof v === 'object' ? (v as Obj) : {};
  } catch {
    return {};
  }
};

export class ProxyJob {
  private st: ProxyJobState;
  private src: StreamLike | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private over = false;

  constructor(private readonly d: ProxyJobDeps, jobId: string, total: number) {
    this.st = { jobId, running: true, done: 0, total, failed: 0, cancelled: false, error: null };
  }

  private set(p: Partial<ProxyJobState>): void {
    this.st = { ...this.st, ...p };
    this.d.update(this.st);
  }

  start(): void {
    this.d.update(this.st);
    const src = this.d.stream(this.st.jobId);
    this.src = src;
    for (const name of PROXY_EVENTS) src.addEventListener(name, (e) => this.event(name, parse(e)));
    src.onerror = () => {
      this.closeStream();
      void this.readStatus();
    };
  }

  private event(name: (typeof PROXY_EVENTS)[number], data: Obj): void {
    if (this.over || (typeof data.job_id === 'string' && data.job_id !== this.st.jobId)) return;
    if (name === 'proxy_started' && typeof data.total === 'number') this.set({ total: data.total });
    else if (name === 'proxy_clip_done') this.set({ done: this.st.done + 1 });
    else if (name === 'proxy_clip_failed') this.set({ failed: this.st.failed + 1 });
    else if (name === 'proxy_done') this.end({});
    else if (name === 'proxy_cancelled') this.end({ cancelled: true });
    else if (name === 'proxy_error') this.end({ error: typeof data.message === 'string' && data.message ? data.message : PROXY_FAILED_TEXT });
  }

  private async readStatus(): Promise<void> {
    if (this.over) return;
    let job: Obj | null = null;
    try {
      const r = (await this.d.status(this.st.jobId)) as Obj | null;
      job = r && typeof r.job === 'object' ? (r.job as Obj | null) : null;
    } catch {
      job = null;
    }
    if (this.over) return;
    if (!job || job.job_id !== this.st.jobId) return this.end({ error: PROXY_LOST_TEXT });
    const status = job.status;
    if (status === 'done') this.end({});
    else if (status === 'cancelled') this.end({ cancelled: true });
    else if (status === 'failed') this.end({ error: typeof job.error === 'string' && job.error ? job.error : PROXY_FAILED_TEXT });
    else this.timer = setTimeout(() => void this.readStatus(), STATUS_POLL_MS);
  }

  private end(p: Partial<ProxyJobState>): void {
    if (this.over) return;
    this.over = true;
    this.closeStream();
    this.set({ ...p, running: false });
    this.d.ended();
  }

  private closeStream(): void {
    this.src?.close();
    this.src = null;
  }

  dispose(): void {
    this.over = true;
    this.closeStream();
    if (this.timer !== null) clearTimeout(this.timer);
  }
}
