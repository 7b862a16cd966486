// The two pollers of the open project: its document and its storage volumes.
import { HttpError } from '../api/http';
import type { MediaVolume, ProjectDocument } from '../api/client';
import { Store } from '../lib/store';

export const READ_LIMIT_MS = 15_000;
export const VOLUMES_EVERY_MS = 5_000;

export interface Unreachable {
  error: string;
  path?: string;
  message: string;
}

/** A 503 whose inner detail's `error` starts "project_": the project's drive is away. */
export function projectUnreachable(e: unknown): Unreachable | null {
  if (!(e instanceof HttpError) || e.status !== 503) return null;
  const d = (e.detail as { detail?: unknown } | undefined)?.detail;
  if (!d || typeof d !== 'object') return null;
  const o = d as Record<string, unknown>;
  if (typeof o.error !== 'string' || !o.error.startsWith('project_')) return null;
  const u: Unreachable = { error: o.error, message: typeof o.message === 'string' ? o.message : o.error };
  if (typeof o.path === 'string') u.path = o.path;
  return u;
}

export function isAbort(e: unknown): boolean {
  const n = (x: unknown) => (x as { name?: unknown } | null)?.name;
  return n(e) === 'AbortError' || n((e as { cause?: unknown } | null)?.cause) === 'AbortError';
}

/** Runs `read` with an abort after 15 s. */
function limited<T>(read: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(new DOMException('read expired', 'AbortError')), READ_LIMIT_MS);
  return read(ctl.signal).finally(() => clearTimeout(t));
}

export interface DocumentState {
  name: string | null;
  doc: ProjectDocument | null;
  loading: boolean;
  error: string | null;
  unreachable: Unreachable | null;
}

export class DocumentPoller extends Store<DocumentState> {
  private timer: ReturnType<typeof setInterval> | null = null;
  private inFlight = false;
  private interval = 0;
  private json = '';
  private generation = 0;

  constructor(private read: (name: string, signal?: AbortSignal) => Promise<ProjectDocument>) {
    super({ name: null, doc: null, loading: false, error: null, unreachable: null });
  }

  /** Follows another project (null closes): its document is loaded at once. */
  setProject(name: string | null): void {
    if (name === this.state.name) return;
    this.generation++;
    this.json = '';
    this.inFlight = false;
    if (name === null) {
      this.set({ name: null, doc: null, loading: false, error: null, unreachable: null });
      return;
    }
    this.set({ name, doc: null, loading: true, error: null, unreachable: null });
    void this.load();
  }

  /** Reads the document now (the screens' refresh). */
  async load(): Promise<void> {
    const name = this.state.name;
    if (name === null) return;
    const gen = this.generation;
    try {
      const doc = await this.read(name);
      if (gen !== this.generation) return;
      this.adopt(doc, { loading: false, error: null });
    } catch (e) {
      if (gen !== this.generation) return;
      const u = projectUnreachable(e);
      if (u) this.set({ loading: false, unreachable: u });
      else this.set({ loading: false, error: (e as Error)?.message || 'Failed to load project' });
    }
  }

  /** Replaces the document locally (a screen that knows the new one). */
  setDocument(doc: ProjectDocument): void {
    this.adopt(doc, {});
  }

  private adopt(doc: ProjectDocument, extra: Partial<DocumentState>): void {
    const json = JSON.stringify(doc);
    // an unchanged document keeps its object, so nothing below re-renders
    if (json === this.json && this.state.doc) {
      if (this.state.unreachable || Object.keys(extra).some((k) => this.state[k as keyof DocumentState] !== extra[k as keyof DocumentState])) {
        this.set({ ...extra, unreachable: null });
      }
      return;
    }
    this.json = json;
    this.set({ ...extra, doc, unreachable: null });
  }

  /** 2,000, 3,000 or 0 (stopped) ms. */
  setInterval(ms: number): void {
    if (ms === this.interval) return;
    this.interval = ms;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = ms > 0 ? setInterval(() => void this.tick(), ms) : null;
  }

  private async tick(): Promise<void> {
    const name = this.state.name;
    if (name === null || this.inFlight) return;
    this.inFlight = true;
    const gen = this.generation;
    try {
      const doc = await limited((signal) => this.read(name, signal));
      if (gen === this.generation) this.adopt(doc, {});
    } catch (e) {
      if (gen !== this.generation || isAbort(e)) return;
      const u = projectUnreachable(e);
      if (u) this.set({ unreachable: u });
      // other failures are silent: the next read tries again
    } finally {
      if (gen === this.generation) this.inFlight = false;
    }
  }

  /** Stops the interval reads (a read in flight still lands). */
  stop(): void {
    this.setInterval(0);
  }
}

export class VolumesPoller extends Store<{ volumes: MediaVolume[] }> {
  private timer: ReturnType<typeof setInterval> | null = null;
  private inFlight = false;
  private project: string | null = null;
  private generation = 0;

  constructor(private read: (name: string, signal?: AbortSignal) => Promise<unknown>) {
    super({ volumes: [] });
  }

  /** Polls while a project is open and reachable. */
  follow(project: string | null, reachable: boolean): void {
    if (project !== this.project) {
      this.stop();
      this.project = project;
      this.set({ volumes: [] });
    }
    const want = project !== null && reachable;
    if (want && this.timer === null) {
      void this.tick();
      this.timer = setInterval(() => void this.tick(), VOLUMES_EVERY_MS);
    } else if (!want && this.timer !== null) {
      this.stop();
    }
  }

  private async tick(): Promise<void> {
    const name = this.project;
    if (name === null || this.inFlight) return;
    this.inFlight = true;
    const gen = this.generation;
    try {
      const v = await limited((signal) => this.read(name, signal));
      if (gen === this.generation && Array.isArray(v)) this.set({ volumes: v as MediaVolume[] });
    } catch {
      // silent: the last list stays
    } finally {
      if (gen === this.generation) this.inFlight = false;
    }
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.generation++;
    this.inFlight = false;
  }
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** One banner row per offline volume. */
export function offlineBannerRows(volumes: MediaVolume[]): string[] {
  return volumes
    .filter((v) => v.online === false)
    .map((v) => {
      const head =
        !v.clips && v.proxies > 0
          ? `${v.name} is offline: ${count(v.proxies, 'proxy', 'proxies')} unavailable, playing originals`
          : `${v.name} is offline: ${count(v.cameras, 'source', 'sources')}, ${count(v.clips, 'clip', 'clips')} unavailable until you reconnect it`;
      return `${head}. Cuts and export keep working on what's here`;
    });
}
