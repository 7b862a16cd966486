// Texts that hold characters the page's fonts do not have (the left and right arrows, infinity):
// such a character is drawn as an icon, and stays in the text, hidden, for copying and for
// screen readers. The window's system may have no font for it and would draw an empty box.
import { Fragment, type ReactNode } from 'react';
import { ArrowDown, ArrowLeft, ArrowRight, ArrowUp, Infinity as InfinityIcon, type Icon } from './icons';

/**
 * The characters `DrawnText` draws as icons. The up and down arrows are in the fonts; they are
 * drawn too, so that the four arrow keys look alike.
 */
export const DRAWN_CHARACTERS: Readonly<Record<string, Icon>> = {
  '←': ArrowLeft,
  '→': ArrowRight,
  '↑': ArrowUp,
  '↓': ArrowDown,
  '∞': InfinityIcon,
};

/** `text` with each character of `DRAWN_CHARACTERS` drawn as its icon, in the text's size and colour. */
export function DrawnText({ text }: { text: string }) {
  const parts: ReactNode[] = [];
  let run = '';
  for (const ch of text) {
    const Drawn = DRAWN_CHARACTERS[ch];
    if (!Drawn) {
      run += ch;
      continue;
    }
    if (run) parts.push(run);
    run = '';
    parts.push(
      <span className="drawn-char" key={parts.length}>
        <Drawn aria-hidden="true" weight="bold" />
        <span className="drawn-char-text">{ch}</span>
      </span>,
    );
  }
  if (run) parts.push(run);
  return <>{parts.map((p, i) => (typeof p === 'string' ? <Fragment key={i}>{p}</Fragment> : p))}</>;
}
