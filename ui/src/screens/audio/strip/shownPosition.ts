// Where the strip shows the mix: a position the user just chose holds for a moment, so the bar
// moves at once, then the playback's own clock takes over again as its answer arrives.

/** A position chosen by the user, shown for `holdMs` before the clock is read again. */
export class ShownPosition {
  private chosen: { t: number; at: number } | null = null;

  constructor(
    private readonly holdMs: number,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The user chose `t` (a key, a press or a drag on the bar). */
  choose(t: number): void {
    this.chosen = { t, at: this.now() };
  }

  /** The position to show: the one just chosen, or `clock()` once the moment has passed. */
  read(clock: () => number): number {
    const c = this.chosen;
    return c && this.now() - c.at < this.holdMs ? c.t : clock();
  }
}
