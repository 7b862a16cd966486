// Motion of blocks when snapshots arrive during a run.

export const LAND_MS = 700;
export const LAND_FROM_OPACITY = 0.55;
export const EASE = 'cubic-bezier(0.16, 1, 0.3, 1)';
export const REDUCED_MS = 200;

/** Start delays and duration of `n` new blocks: 90 ms apart (45 ms above 6), all within 1,500 ms. */
export function landing(n: number, reduced: boolean): { delays: number[]; duration: number } {
  if (reduced) return { delays: new Array<number>(n).fill(0), duration: REDUCED_MS };
  let gap = n > 6 ? 45 : 90;
  if (n > 1 && (n - 1) * gap > 1_500) gap = 1_500 / (n - 1);
  return { delays: Array.from({ length: n }, (_, i) => i * gap), duration: LAND_MS };
}

/** A moved block: 500 ms, or 900 ms starting 420 ms after a new block of its lane lands. */
export function sliding(groupLandsAt: number | null, reduced: boolean): { delay: number; duration: number } {
  if (reduced) return { delay: 0, duration: REDUCED_MS };
  return groupLandsAt === null ? { delay: 0, duration: 500 } : { delay: groupLandsAt + 420, duration: 900 };
}

/** Moves under 0.5 px with a width change within 3 % are not animated. */
export const animates = (dx: number, oldW: number, newW: number): boolean => !(Math.abs(dx) < 0.5 && Math.abs(newW - oldW) <= 0.03 * oldW);
