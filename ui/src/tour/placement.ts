// Where the tour card goes: below its target, above when it does not fit there, beside it when
// it fits neither, centred without one.
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const CARD_WIDTH = 380;
export const CARD_GAP = 14;
export const HIGHLIGHT_PAD = 8;
export const EDGE = 16;
/** the card's left edge stays at most this far from the right of the window */
export const RIGHT_RESERVE = 396;
export const UNKNOWN_CARD_HEIGHT = 220;

export interface Placement {
  top: number;
  left: number;
  highlight: Box | null;
  centred: boolean;
}

export function placeCard(target: Box | null, viewport: { width: number; height: number }, cardHeight: number | null): Placement {
  const h = cardHeight ?? UNKNOWN_CARD_HEIGHT;
  if (!target) {
    return {
      top: Math.max(EDGE, (viewport.height - h) / 2),
      left: Math.max(EDGE, (viewport.width - CARD_WIDTH) / 2),
      highlight: null,
      centred: true,
    };
  }
  const highlight = {
    x: target.x - HIGHLIGHT_PAD,
    y: target.y - HIGHLIGHT_PAD,
    width: target.width + 2 * HIGHLIGHT_PAD,
    height: target.height + 2 * HIGHLIGHT_PAD,
  };
  const below = target.y + target.height + CARD_GAP;
  const above = target.y - CARD_GAP - h;
  const left = Math.max(EDGE, Math.min(target.x, viewport.width - RIGHT_RESERVE));
  if (below + h <= viewport.height) return { top: below, left, highlight, centred: false };
  if (above >= EDGE) return { top: above, left, highlight, centred: false };
  // a target too tall for the card above or below it: beside it, right or left, where it fits,
  // so that the card covers none of what it describes
  const beside = Math.min(Math.max(EDGE, target.y), Math.max(EDGE, viewport.height - EDGE - h));
  const right = target.x + target.width + CARD_GAP;
  if (right + CARD_WIDTH <= viewport.width - EDGE) return { top: beside, left: right, highlight, centred: false };
  const leftOf = target.x - CARD_GAP - CARD_WIDTH;
  if (leftOf >= EDGE) return { top: beside, left: leftOf, highlight, centred: false };
  return { top: Math.max(EDGE, above), left, highlight, centred: false };
}

/** The dimming layer's clip path: the whole window less the highlighted box. */
export function holeClipPath(h: Box, viewport: { width: number; height: number }): string {
  const { width: w, height: v } = viewport;
  const x1 = h.x;
  const y1 = h.y;
  const x2 = h.x + h.width;
  const y2 = h.y + h.height;
  return `polygon(evenodd, 0 0, ${w}px 0, ${w}px ${v}px, 0 ${v}px, 0 0, ${x1}px ${y1}px, ${x2}px ${y1}px, ${x2}px ${y2}px, ${x1}px ${y2}px, ${x1}px ${y1}px)`;
}
