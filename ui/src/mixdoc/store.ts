// The open project's mix document: loaded from the backend, edited with undo, saved through
// the project's save queue. Server replacements (a measure result, the DJ feed answer) enter
// as one undo step without a PUT echo, unless edits the server has not seen are kept in them.
import { getMix, type Reply } from '../api/client';
import { errorText } from '../api/errors';
import type { MixDocument } from '../mixplay/controller';
import { History } from './history';
import { mergeContinued, pendingInstances, saveKey, saveQueue, type SaveQueue } from './savequeue';

const MIX_UNREADABLE = 'The mix could not be read.';

export interface DocState {
  doc: MixDocument | null;
  error: string | null;
  canUndo: boolean;
  canRedo: boolean;
}

export class MixDocStore {
  private state: DocState = { doc: null, error: null, canUndo: false, canRedo: false };
  private listeners = new Set<() => void>();
  private history = new History<MixDocument>();
  queue: SaveQueue | null = null;

  constructor(
    readonly project: string,
    private load: (project: string, previous: unknown[]) => Promise<Reply> = (p, prev) => getMix(p, prev) as Promise<Reply>,
  ) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  get = () => this.state;

  private set(doc: MixDocument | null, error: string | null = this.state.error) {
    this.state = { doc, error, canUndo: this.history.canUndo(), canRedo: this.history.canRedo() };
    for (const l of [...this.listeners]) l();
  }

  async open(): Promise<void> {
    const nameKey = saveKey({ name: this.project });
    try {
      const r = await this.load(this.project, pendingInstances(nameKey));
      const doc = (r?.document ?? r) as MixDocument;
      if (!doc || typeof doc !== 'object' || !doc.channels) throw new Error(MIX_UNREADABLE);
      const id = (doc.project_identity ?? {}) as Reply;
      this.queue = saveQueue({ name: this.project, project_id: id.project_id, qn_path: id.qn_path, volume_uuid: id.volume_uuid });
      if (Array.isArray(r?.continued_instances) && r.continued_instances.length) mergeContinued(this.queue, r.continued_instances);
      this.set(this.queue.pending ? (this.queue.pending as MixDocument) : doc, null);
    } catch (e) {
      this.set(null, errorText(e, MIX_UNREADABLE));
    }
  }

  /** An edit: shown at once, saved after the pause (at once when structural). */
  change(next: MixDocument, opts: { structural?: boolean } = {}): void {
    const prev = this.state.doc;
    if (!prev) return;
    this.history.record(prev);
    this.set(next);
    this.queue?.change(next, opts.structural);
  }

  beginGesture(): void {
    if (this.state.doc) this.history.begin(this.state.doc);
  }

  /** Ends a gesture: one undo step, saved after the pause. */
  endGesture(): void {
    const doc = this.state.doc;
    if (!doc) return;
    this.history.end(doc);
    this.set(doc);
  }

  /** A change during a gesture: shown, saved once the gesture ends. */
  preview(next: MixDocument): void {
    this.set(next);
    this.queue?.change(next);
  }

  /**
   * A document from the server: one undo step, no PUT echo.
   *
   * It is saved after all when it holds edits the server has not seen (`unsaved`), or when an
   * older document is still waiting to be saved: that one would otherwise overwrite it.
   */
  replace(next: MixDocument, unsaved = false): void {
    if (this.state.doc) this.history.record(this.state.doc);
    this.set(next);
    if (this.queue && (unsaved || this.queue.busy())) this.queue.change(next);
  }

  undo(): void {
    const doc = this.state.doc;
    const prev = doc && this.history.undo(doc);
    if (!prev) return;
    this.set(prev);
    this.queue?.change(prev, true);
  }

  redo(): void {
    const doc = this.state.doc;
    const next = doc && this.history.redo(doc);
    if (!next) return;
    this.set(next);
    this.queue?.change(next, true);
  }

  flush(): Promise<void> {
    return this.queue?.flush() ?? Promise.resolve();
  }
}
