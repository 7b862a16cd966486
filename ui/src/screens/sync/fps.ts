// The timeline frame-rate choices.

export const STANDARD_RATES = [23.976, 24, 25, 29.97, 30, 50, 59.94, 60];

/** The project's timeline rate: 25 where it is 0 or missing. */
export const timelineFps = (doc: { timeline_fps?: unknown }): number =>
  typeof doc.timeline_fps === 'number' && doc.timeline_fps > 0 ? doc.timeline_fps : 25;

/** A rate rounded to two decimals, whole ones without decimals. */
export const rateText = (r: number): string => String(Math.round(r * 100) / 100);

/** Camera rates ∪ the standard ones, rounded to two decimals, deduplicated, ascending. */
export function fpsOptions(cameraRates: readonly unknown[]): number[] {
  const all = [...cameraRates, ...STANDARD_RATES].filter((r): r is number => typeof r === 'number' && Number.isFinite(r) && r > 0);
  return [...new Set(all.map((r) => Math.round(r * 100) / 100))].sort((a, b) => a - b);
}
