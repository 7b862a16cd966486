// Boosts that overlap their neighbours play shorter than stored: the backend renders the same
// cut from the stored values, so the strip and the editor show what will really play. The cut
// values are never written back.
import { formatTime } from '../../../lib/format';
import { round6 } from './types';

export interface Span {
  t_drop_sec: number;
  pre_sec: number;
  post_sec: number;
}

export interface EffectiveSpan {
  /** ramp-up that plays */
  pre: number;
  /** tail that plays */
  post: number;
  /** shortened by a neighbour */
  cut: boolean;
  /** what the editor says about it, null when it plays as stored */
  text: string | null;
}

export const NO_ROOM_TEXT = 'The boosts next to this one leave it no room, so it doesn\'t play. Move it away from them, or remove it.';

/** "m:ss.s to m:ss.s": where a boost really plays. */
export const playsText = (start: number, end: number): string =>
  'A boost next door overlaps this one: it actually plays ' + `${formatTime(start, { decimals: 1 })} to ${formatTime(end, { decimals: 1 })}`;

/**
 * The ramp-up and tail each boost plays, in the order given.
 *
 * Sorted by drop time, a ramp-up reaches back at most to 0; when a tail reaches past the next
 * boost's ramp-up start, both are cut to half the distance between the two drops (never
 * lengthened). Values are rounded to six decimals.
 */
export function effectiveSpans(boosts: readonly Span[]): EffectiveSpan[] {
  const order = boosts.map((_, i) => i).sort((a, b) => boosts[a].t_drop_sec - boosts[b].t_drop_sec);
  const t = order.map((i) => boosts[i].t_drop_sec);
  const pre = order.map((i, k) => Math.min(boosts[i].pre_sec, t[k]));
  const post = order.map((i) => boosts[i].post_sec);
  const cut = order.map(() => false);
  for (let k = 0; k + 1 < order.length; k++) {
    if (!(t[k] + post[k] > t[k + 1] - pre[k + 1])) continue;
    const half = Math.max(0, (t[k + 1] - t[k]) / 2);
    if (half < post[k]) [post[k], cut[k]] = [half, true];
    if (half < pre[k + 1]) [pre[k + 1], cut[k + 1]] = [half, true];
  }
  const out: EffectiveSpan[] = new Array(boosts.length);
  order.forEach((i, k) => {
    const p = round6(pre[k]);
    const q = round6(post[k]);
    let text: string | null = null;
    if (cut[k]) text = p + q <= 0 ? NO_ROOM_TEXT : playsText(t[k] - p, t[k] + q);
    out[i] = { pre: p, post: q, cut: cut[k], text };
  });
  return out;
}
