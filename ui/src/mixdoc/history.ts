// Undo and redo of mix document changes: 50 steps each; a gesture (a fader or pin drag) is one
// step however many values it passes through.

export const HISTORY_LIMIT = 50;

export class History<T> {
  private undos: T[] = [];
  private redos: T[] = [];
  private gesture: T | null = null;

  /** Records the state before a change (inside a gesture, only its first one). */
  record(before: T): void {
    if (this.gesture !== null) return;
    this.push(before);
  }

  private push(before: T): void {
    this.undos.push(before);
    if (this.undos.length > HISTORY_LIMIT) this.undos.shift();
    this.redos = [];
  }

  /** A gesture starts: the state before it is its one step. */
  begin(before: T): void {
    if (this.gesture === null) this.gesture = before;
  }

  /** The gesture ends; a gesture that changed nothing leaves no step. */
  end(after: T, same: (a: T, b: T) => boolean = Object.is): void {
    const g = this.gesture;
    this.gesture = null;
    if (g !== null && !same(g, after)) this.push(g);
  }

  canUndo(): boolean {
    return this.undos.length > 0;
  }
  canRedo(): boolean {
    return this.redos.length > 0;
  }

  undo(current: T): T | null {
    const prev = this.undos.pop();
    if (prev === undefined) return null;
    this.redos.push(current);
    if (this.redos.length > HISTORY_LIMIT) this.redos.shift();
    return prev;
  }

  redo(current: T): T | null {
    const next = this.redos.pop();
    if (next === undefined) return null;
    this.undos.push(current);
    if (this.undos.length > HISTORY_LIMIT) this.undos.shift();
    return next;
  }

  clear(): void {
    this.undos = [];
    this.redos = [];
    this.gesture = null;
  }
}
