// The fallback grid's counts of nudges, seeks and big seeks over the last hour, in one-minute
// buckets, exposed to the developer tools as `window.__quarnVideoStats`.

export interface VideoStatsSnapshot {
  nudgesPerHour: number;
  seeksPerHour: number;
  bigSeeksPerHour: number;
  /** when counting started (ms since the epoch), or the oldest minute kept */
  since: number;
}

const MINUTE = 60_000;
const BUCKETS = 60;

export class VideoStatsCounter {
  private buckets = new Map<number, [number, number, number]>();
  private started: number;

  constructor(private now: () => number = () => Date.now()) {
    this.started = now();
  }

  count(nudges: number, seeks: number, bigSeeks: number): void {
    if (!nudges && !seeks && !bigSeeks) return;
    const m = Math.floor(this.now() / MINUTE);
    const b = this.buckets.get(m) ?? [0, 0, 0];
    b[0] += nudges;
    b[1] += seeks;
    b[2] += bigSeeks;
    this.buckets.set(m, b);
    for (const k of this.buckets.keys()) if (k <= m - BUCKETS) this.buckets.delete(k);
  }

  snapshot(): VideoStatsSnapshot {
    const m = Math.floor(this.now() / MINUTE);
    let n = 0;
    let s = 0;
    let b = 0;
    for (const [k, v] of this.buckets) {
      if (k <= m - BUCKETS) continue;
      n += v[0];
      s += v[1];
      b += v[2];
    }
    return { nudgesPerHour: n, seeksPerHour: s, bigSeeksPerHour: b, since: Math.max(this.started, (m - BUCKETS + 1) * MINUTE) };
  }
}

declare global {
  interface Window {
    __quarnVideoStats?: VideoStatsCounter;
  }
}

/** The page's one counter, installed on the window the first time a grid asks for it. */
export function pageVideoStats(): VideoStatsCounter {
  if (typeof window === 'undefined') return new VideoStatsCounter();
  window.__quarnVideoStats ??= new VideoStatsCounter();
  return window.__quarnVideoStats;
}
