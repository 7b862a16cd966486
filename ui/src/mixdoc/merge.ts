// A measure result meets the hand edits made while it ran: a field the user changed since the
// start is kept when the result left it as it was at the start; otherwise the result wins.
import type { MixDocument } from '../mixplay/controller';

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function mergeMeasured(start: MixDocument, current: MixDocument, result: MixDocument): MixDocument {
  const channels = { ...result.channels };
  for (const [dev, r] of Object.entries(result.channels)) {
    const s = start.channels[dev];
    const c = current.channels[dev];
    if (!s || !c) continue;
    const merged: Record<string, unknown> = { ...r };
    for (const k of new Set([...Object.keys(s), ...Object.keys(c)])) {
      const sv = (s as unknown as Record<string, unknown>)[k];
      const cv = (c as unknown as Record<string, unknown>)[k];
      const rv = (r as unknown as Record<string, unknown>)[k];
      if (!same(cv, sv) && same(rv, sv)) merged[k] = cv;
    }
    channels[dev] = merged as never;
  }
  return { ...result, channels };
}

/** The chip after a measure: what changed between the documents before and after. */
export function measureChip(kind: 'auto' | 'normalize' | 'reset', before: MixDocument, after: MixDocument): string {
  const plural = (n: number, w: string) => `${n} ${w}${n === 1 ? '' : 's'}`;
  const devs = Object.keys(after.channels).filter((d) => before.channels[d]);
  if (kind === 'reset') return `reset ${plural(devs.length, 'channel')}`;
  if (kind === 'auto') {
    let updated = 0;
    let hand = 0;
    let trims = 0;
    for (const d of devs) {
      const b = before.channels[d];
      const a = after.channels[d];
      if (b.preset === 'modified' && same(a, b)) hand++;
      else if (a.preset !== b.preset || a.gain_db !== b.gain_db || !same(a.eq, b.eq)) updated++;
      if ((a.trim_db ?? 0) !== (b.trim_db ?? 0)) trims++;
    }
    return `updated ${plural(updated, 'channel')}, skipped ${hand} hand-tuned, ${trims} trims adjusted`;
  }
  let adjusted = 0;
  let limited = 0;
  for (const d of devs) {
    const b = before.channels[d];
    const a = after.channels[d];
    if (a.gain_db !== b.gain_db || (a.trim_db ?? 0) !== (b.trim_db ?? 0)) adjusted++;
    if (a.limiter_db != null && b.limiter_db == null) limited++;
  }
  return `${plural(adjusted, 'channel')} adjusted, ${devs.length - adjusted} already at target${limited ? `, ${limited} limited` : ''}`;
}
