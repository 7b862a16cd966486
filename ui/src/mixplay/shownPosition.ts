// Where a control of the player shows the mix: a position the user just chose stands until the
// player has made the move (and for a moment after, while its clock catches up), so the control
// moves at once and a key pressed before the engine answers steps from where it stands. Every
// move of the player goes through here (the kit's moves rule).

/** How long a moved position stands after its move is done, while the clock catches up. */
export const MOVE_SHOWN_MS = 300;

/** A position chosen by the user, shown until its move is done and `holdMs` have passed. */
export class ShownPosition {
  private chosen: { t: number; at: number; moving: boolean } | null = null;

  constructor(
    private readonly holdMs: number = MOVE_SHOWN_MS,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The user chose `t` (a key, a press or a drag on the bar); `move` settles when the player has moved there. */
  choose(t: number, move: Promise<unknown>): void {
    const chosen = { t, at: this.now(), moving: true };
    this.chosen = chosen;
    const done = () => {
      chosen.moving = false;
    };
    move.then(done, done);
  }

  /** The position to show: the one chosen last while its move runs or its moment lasts, else `clock()`. */
  read(clock: () => number): number {
    const c = this.chosen;
    return c && (c.moving || this.now() - c.at < this.holdMs) ? c.t : clock();
  }
}
