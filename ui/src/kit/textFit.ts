// Texts drawn on a canvas that give way as the page's `FitText` does: cut at their logical end
// with an ellipsis, laid out in their own direction; and a name in running text shortened in its
// middle.

const ELLIPSIS = '…';
/**
 * The blocks of the scripts written from right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko,
 * their presentation forms, and those beyond the basic plane): their letters are of the
 * bidirectional classes R and AL.
 */
const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/** The direction of `text` as `dir="auto"` reads it: that of its first letter, left to right without one. */
export function textDirection(text: string): 'ltr' | 'rtl' {
  const first = /\p{L}/u.exec(text);
  return first && RIGHT_TO_LEFT.test(first[0]) ? 'rtl' : 'ltr';
}

/**
 * `text` as it fits `width` by `measure`: whole when it fits, else its longest beginning that
 * fits with an ellipsis after it (never a character split from its marks), else "" when not even
 * the ellipsis fits.
 */
export function fitToWidth(text: string, width: number, measure: (s: string) => number): string {
  if (measure(text) <= width) return text;
  const ends = [...graphemes.segment(text)].map((g) => g.index);
  const cut = (n: number) => text.slice(0, ends[n]).trimEnd() + ELLIPSIS;
  // the longest beginning of n clusters that fits, by bisection (0 clusters: the ellipsis alone)
  let lo = -1;
  let hi = ends.length;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (measure(cut(mid)) <= width) lo = mid;
    else hi = mid;
  }
  return lo < 0 ? '' : cut(lo);
}

/**
 * `text` cut in its middle when it holds more than `longest` characters: its first `head` and its
 * last `tail` with an ellipsis between (never a character split from its marks), so a long clip
 * name keeps its beginning and its number; whole otherwise.
 */
export function cutMiddle(text: string, longest: number, head: number, tail: number): string {
  const parts = [...graphemes.segment(text)].map((g) => g.segment);
  if (parts.length <= longest) return text;
  return parts.slice(0, head).join('') + ELLIPSIS + parts.slice(parts.length - tail).join('');
}

/**
 * Draws `text` on `ctx` from `x` (its left edge) at `y`, in the context's font and fill, given
 * way to `width` (`fitToWidth`) and laid out in its own direction: a right-to-left name shows its
 * beginning, with the ellipsis on its left.
 */
export function drawFitText(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, width: number): void {
  const shown = fitToWidth(text, width, (s) => ctx.measureText(s).width);
  if (!shown) return;
  ctx.save();
  ctx.direction = textDirection(text);
  ctx.textAlign = 'left';
  ctx.fillText(shown, x, y);
  ctx.restore();
}
