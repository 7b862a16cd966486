// The scroll positions the tour changes: a step scrolls its target into view, which may move any
// box around it (some of them, a sideways timeline or a box that hides its overflow, are hard or
// impossible to scroll back by hand); when the tour ends, each box goes back where the user had it.

export class ScrollMemory {
  private readonly kept = new Map<Element, { left: number; top: number }>();

  /** Scrolls `el` into view, centred, after keeping the first position of every box around it. */
  reveal(el: HTMLElement): void {
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (!this.kept.has(box)) this.kept.set(box, { left: box.scrollLeft, top: box.scrollTop });
    }
    el.scrollIntoView?.({ block: 'center', inline: 'center' });
  }

  /** Puts every kept box that is still on the page back where it was, and forgets them. */
  restore(): void {
    for (const [box, at] of this.kept) {
      if (!box.isConnected) continue;
      if (box.scrollLeft !== at.left) box.scrollLeft = at.left;
      if (box.scrollTop !== at.top) box.scrollTop = at.top;
    }
    this.kept.clear();
  }
}
