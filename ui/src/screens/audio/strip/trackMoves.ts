// Moving track starts: the start shown at once, one move request per track at a time, and a
// newer target replacing the one waiting; the next request starts from where the backend put
// the track. When a track's moves are done (or one failed) the project is read again.

export interface Move {
  title: string;
  /** the start the document had when the move began */
  origin: number;
  /** the start the backend holds now */
  confirmed: number;
  /** the start the user asked for last */
  target: number;
  busy: boolean;
}

const key = (title: string, origin: number) => `${origin}\u0000${title}`;

export class TrackMoves {
  private moves = new Map<string, Move>();
  private listeners = new Set<() => void>();
  /** bumped on every change of what is shown */
  version = 0;

  constructor(
    private send: (from: number, to: number) => Promise<unknown>,
    /** every move of the track was answered; `failed` when one was refused */
    private onIdle: (failed: boolean) => void,
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  private find(title: string, start: number): Move | undefined {
    for (const m of this.moves.values()) if (m.title === title && (m.origin === start || m.confirmed === start)) return m;
    return undefined;
  }

  /** Where a document track is shown: its pending target, else its own start. */
  shown(title: string, start: number): number {
    return this.find(title, start)?.target ?? start;
  }

  /** Moves a track (as the document has it) to `to`. */
  move(title: string, start: number, to: number): void {
    let m = this.find(title, start);
    if (!m && to === start) return;
    if (!m) {
      m = { title, origin: start, confirmed: start, target: to, busy: false };
      this.moves.set(key(title, start), m);
    }
    m.target = to;
    this.changed();
    this.pump(m);
  }

  private pump(m: Move): void {
    if (m.busy) return;
    if (m.target === m.confirmed) {
      this.onIdle(false);
      return;
    }
    m.busy = true;
    const to = m.target;
    this.send(m.confirmed, to).then(
      () => {
        m.busy = false;
        m.confirmed = to;
        this.pump(m);
      },
      () => {
        m.busy = false;
        this.moves.delete(key(m.title, m.origin));
        this.changed();
        this.onIdle(true);
      },
    );
  }

  /** A new document: moves it already shows (and that wait for nothing) are forgotten. */
  sync(tracks: readonly { title?: string; start_time: number }[]): void {
    let any = false;
    for (const [k, m] of this.moves)
      if (!m.busy && m.target === m.confirmed && tracks.some((t) => String(t.title ?? '') === m.title && t.start_time === m.confirmed)) {
        this.moves.delete(k);
        any = true;
      }
    if (any) this.changed();
  }

  /** Whether any move is waiting or in flight. */
  get busy(): boolean {
    for (const m of this.moves.values()) if (m.busy || m.target !== m.confirmed) return true;
    return false;
  }
}
