// A box whose content can be longer than the box (a list of text, a log): it is a stop of the Tab
// order with a name, so a keyboard user reaches it, and it scrolls from the keys while it has the
// focus (the arrows, Page Up and Page Down, Space, Home and End). Its scrollbar keeps a gutter of
// its own, shown whenever the content overflows: the cue that there is more never covers the
// content, and does not wait for the wheel.
import { type KeyboardEvent, type ReactNode, type Ref } from 'react';

/** How far one arrow press scrolls, in CSS pixels: about a line of the interface's text. */
const LINE_PX = 40;

/**
 * Where a key moves a box scrolled to `top` (of `height` visible out of `total`), or null when
 * the key does not scroll. A page keeps one line of the last in view.
 */
export function scrollTarget(key: string, shift: boolean, top: number, height: number, total: number): number | null {
  const page = Math.max(height - LINE_PX, LINE_PX);
  const end = Math.max(total - height, 0);
  let to: number;
  switch (key) {
    case 'ArrowDown':
      to = top + LINE_PX;
      break;
    case 'ArrowUp':
      to = top - LINE_PX;
      break;
    case 'PageDown':
      to = top + page;
      break;
    case 'PageUp':
      to = top - page;
      break;
    case ' ':
      to = shift ? top - page : top + page;
      break;
    case 'Home':
      to = 0;
      break;
    case 'End':
      to = end;
      break;
    default:
      return null;
  }
  return Math.min(Math.max(to, 0), end);
}

/** Scrolls the box a key asks for when the box itself has the focus (a control inside keeps its keys). */
function onScrollKey(e: KeyboardEvent<HTMLDivElement>): void {
  if (e.target !== e.currentTarget || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  const box = e.currentTarget;
  const to = scrollTarget(e.key, e.shiftKey, box.scrollTop, box.clientHeight, box.scrollHeight);
  if (to === null) return;
  e.preventDefault();
  e.stopPropagation();
  box.scrollTop = to;
}

/** A scrolling box that the keyboard reaches and scrolls, named `label`. */
export function ScrollRegion(props: { label: string; className?: string; children: ReactNode; ref?: Ref<HTMLDivElement> }) {
  const { label, className, children, ref } = props;
  return (
    // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex, jsx-a11y/no-noninteractive-element-interactions -- a box that scrolls must take the focus for the keys to scroll it, and its keys do just that
    <div ref={ref} role="region" aria-label={label} tabIndex={0} className={`scroll-region ${className ?? ''}`} onKeyDown={onScrollKey}>
      {children}
    </div>
  );
}
