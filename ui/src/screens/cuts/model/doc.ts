// One cut document per project, shared by every view that edits it (the Cuts screen and
// Export's framing): edits apply at once, one save queue sends the newest document 500 ms after
// the last change, one PUT at a time. A save that fails is retried on network errors and 5xx
// (500 ms, 1 s, 2 s, 4 s), never on a 4xx; after that the document stays unsaved and the next
// edit or "Try again" sends the newest version. Structural actions flush first and pause saving
// until the backend's answer document is adopted.
import { ApiNetworkError, HttpError } from '../../../api/http';
import { Store } from '../../../lib/store';
import type { CutsDoc } from './types';

export const SAVE_DELAY_MS = 500;
export const RETRY_MS = [500, 1_000, 2_000, 4_000] as const;
export const HISTORY_STEPS = 50;
export const SAVE_FAILED_TEXT = 'Could not save cuts. Try again.';
export const SAVE_FAILED_PREFIX = 'Could not save cuts. ';
export const LOADING_TEXT = 'Loading cuts…';
export const LOAD_FAILED_TITLE = "Cuts didn't load.";
export const LOAD_FAILED_TEXT = 'Could not load cuts. Try again.';

/** Keys with a history of their own (Export's framing): undoing and redoing cut edits leaves them as they are. */
export const OWN_HISTORY_KEYS = ['framing'] as const;

export interface DocBackend {
  get(): Promise<unknown>;
  put(doc: CutsDoc): Promise<unknown>;
}

export interface DocState {
  doc: CutsDoc | null;
  loading: boolean;
  loadError: string | null;
  /** a newer document than the backend's waits to be saved */
  unsaved: boolean;
  saving: boolean;
  saveError: string | null;
  canUndo: boolean;
  canRedo: boolean;
}

/** The document out of a GET or PUT answer ({document} or the document itself), or null. */
export function documentOf(reply: unknown): CutsDoc | null {
  const r = reply as Record<string, unknown> | null;
  const d = (r && typeof r === 'object' && 'document' in r ? r.document : r) as Record<string, unknown> | null;
  if (!d || typeof d !== 'object' || !Array.isArray(d.sequences)) return null;
  return { ...d, active_sequence: typeof d.active_sequence === 'string' ? d.active_sequence : 'full' } as CutsDoc;
}

const retryable = (e: unknown) => e instanceof ApiNetworkError || e instanceof TypeError || (e instanceof HttpError && e.status >= 500);

export class CutsDocStore extends Store<DocState> {
  private version = 0;
  private savedVersion = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;
  private attempt = 0;
  private paused = false;
  private undoStack: CutsDoc[] = [];
  private redoStack: CutsDoc[] = [];
  private waiters: Array<(ok: boolean) => void> = [];
  private lutRemap = new Map<string, string>();
  private loadSeq = 0;

  constructor(private readonly backend: DocBackend) {
    super({ doc: null, loading: false, loadError: null, unsaved: false, saving: false, saveError: null, canUndo: false, canRedo: false });
  }

  /** Reads the document again (after flushing what waits); a failed flush keeps the local one. */
  async load(): Promise<void> {
    if (this.state.unsaved && !(await this.flush())) return;
    const seq = ++this.loadSeq;
    this.set({ loading: true, loadError: null });
    try {
      const doc = documentOf(await this.backend.get());
      if (seq !== this.loadSeq) return;
      if (!doc) throw new Error('bad document');
      this.undoStack = [];
      this.redoStack = [];
      this.set({ doc, loading: false, ...this.history() });
    } catch {
      if (seq === this.loadSeq) this.set({ loading: false, loadError: LOAD_FAILED_TEXT });
    }
  }

  /** Applies an edit at once and queues its save. `undoable` false for edits that are not steps. */
  edit(next: CutsDoc | ((d: CutsDoc) => CutsDoc | null), undoable = true): void {
    const cur = this.state.doc;
    if (!cur) return;
    const doc = typeof next === 'function' ? next(cur) : next;
    if (!doc || doc === cur) return;
    if (undoable) this.pushUndo(cur);
    this.commit(doc);
  }

  /** Records `before` as one undo step for a change already applied by `live` edits (a drag). */
  gestureEnd(before: CutsDoc): void {
    if (this.state.doc && this.state.doc !== before) {
      this.pushUndo(before);
      this.set(this.history());
    }
  }

  /** Applies without an undo step and without saving again (a drag's intermediate states are saved by the queue too). */
  live(doc: CutsDoc): void {
    this.commit(doc);
  }

  undo(): void {
    const prev = this.undoStack.pop();
    if (!prev || !this.state.doc) return;
    this.redoStack.push(this.state.doc);
    this.commit(this.carried(prev));
  }

  redo(): void {
    const next = this.redoStack.pop();
    if (!next || !this.state.doc) return;
    this.undoStack.push(this.state.doc);
    this.commit(this.carried(next));
  }

  /** A snapshot with the current values of the keys that keep their own history. */
  private carried(snapshot: CutsDoc): CutsDoc {
    const cur = this.state.doc;
    let out = snapshot;
    for (const k of OWN_HISTORY_KEYS) if (cur && cur[k] !== snapshot[k]) out = { ...out, [k]: cur[k] };
    return out;
  }

  /** Sends what waits now; true once the backend holds the newest document. */
  flush(): Promise<boolean> {
    if (!this.state.unsaved) return Promise.resolve(true);
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.attempt = 0;
    const p = new Promise<boolean>((r) => this.waiters.push(r));
    void this.send();
    return p;
  }

  /** Flushes, then holds later saves until `adopt` (or `resume`). False when the flush failed. */
  async flushAndPause(): Promise<boolean> {
    const ok = await this.flush();
    if (ok) this.paused = true;
    return ok;
  }

  /** Takes the backend's answer document of a structural action and lets saving go on. */
  adopt(reply: unknown, undoable = false): void {
    const doc = documentOf(reply);
    if (doc && this.state.doc) {
      if (undoable) this.pushUndo(this.state.doc);
      this.set({ doc, ...this.history() });
    } else if (doc) this.set({ doc });
    this.resume();
  }

  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    if (this.state.unsaved) this.schedule(0);
  }

  /** "Try again": sends the newest document at once. */
  retry(): void {
    if (this.state.unsaved) void this.flush();
  }

  /** A LUT id the backend renamed: later edits naming the old id land on the new one. */
  noteLutRename(from: string, to: string): void {
    if (from !== to) this.lutRemap.set(from, to);
    for (const [k, v] of this.lutRemap) if (v === from) this.lutRemap.set(k, to);
  }

  remapLut(id: string): string;
  remapLut(id: string | null): string | null;
  remapLut(id: string | null): string | null {
    return id === null ? null : (this.lutRemap.get(id) ?? id);
  }

  private commit(doc: CutsDoc): void {
    this.version++;
    this.set({ doc, unsaved: true, ...this.history() });
    this.attempt = 0;
    this.schedule(SAVE_DELAY_MS);
  }

  private pushUndo(d: CutsDoc): void {
    this.undoStack.push(d);
    if (this.undoStack.length > HISTORY_STEPS) this.undoStack.shift();
    this.redoStack = [];
  }

  private history() {
    return { canUndo: this.undoStack.length > 0, canRedo: this.redoStack.length > 0 };
  }

  private schedule(ms: number): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.send();
    }, ms);
  }

  private async send(): Promise<void> {
    if (this.inFlight || this.paused) return;
    const doc = this.state.doc;
    if (!doc || this.version === this.savedVersion) return this.settle(true);
    const version = this.version;
    this.set({ saving: true });
    let failure: unknown = null;
    this.inFlight = (async () => {
      try {
        await this.backend.put(doc);
      } catch (e) {
        failure = e ?? new Error('save failed');
      }
    })();
    await this.inFlight;
    this.inFlight = null;
    if (failure === null) {
      this.savedVersion = Math.max(this.savedVersion, version);
      this.attempt = 0;
      const newer = this.version !== this.savedVersion;
      this.set({ saving: false, saveError: null, unsaved: newer });
      if (!newer) return this.settle(true);
      // a newer document waited for this PUT: send it now unless its own delay still runs
      if (!this.timer || this.waiters.length) void this.send();
      return;
    }
    if (retryable(failure) && this.attempt < RETRY_MS.length) {
      const wait = RETRY_MS[this.attempt++];
      this.set({ saving: false });
      this.schedule(wait);
      return;
    }
    this.attempt = 0;
    this.set({ saving: false, saveError: SAVE_FAILED_TEXT });
    this.settle(false);
  }

  private settle(ok: boolean): void {
    const w = this.waiters;
    this.waiters = [];
    for (const r of w) r(ok);
  }
}

// ---- one store per project ----

const stores = new Map<string, CutsDocStore>();

/** The project's document store, made on first use. */
export function cutsDocStore(project: string, backend: () => DocBackend): CutsDocStore {
  let s = stores.get(project);
  if (!s) {
    s = new CutsDocStore(backend());
    stores.set(project, s);
  }
  return s;
}

/** Flushes and forgets a project's store (project change). */
export async function releaseCutsDocStore(project: string): Promise<void> {
  const s = stores.get(project);
  if (!s) return;
  await s.flush();
  stores.delete(project);
}

/** Flushes every project's store (the quit registry). */
export const flushAllCutsDocs = () => Promise.all([...stores.values()].map((s) => s.flush()));

// ---- texts of structural actions stopped by a failed flush ----

export type StructuralAction = 'create' | 'delete' | 'cook' | 'zoom';
const STOPPED: Record<StructuralAction, [string, string]> = {
  create: ['Sequence not created.', 'Cuts saved. Create the sequence again.'],
  delete: ['Sequence not deleted.', 'Cuts saved. Delete the sequence again.'],
  cook: ["Cook didn't start.", 'Cuts saved. Press Let Ruxo cook again.'],
  zoom: ['Zoom not applied.', 'Cuts saved. Apply zoom again.'],
};

/** What shows when the flush before an action failed; prefixed when the save itself failed. */
export const stoppedText = (a: StructuralAction, saveFailed: boolean) => (saveFailed ? SAVE_FAILED_PREFIX : '') + STOPPED[a][0];
/** What shows once a later save worked. */
export const savedLaterText = (a: StructuralAction) => STOPPED[a][1];
