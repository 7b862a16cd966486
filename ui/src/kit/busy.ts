// A control is never disabled while an action runs: the browser would take the focus from it and
// leave it on the page's body, where the next key (Space: playback) reaches the screen. While
// busy it keeps the focus, says it is disabled and busy, and ignores presses and keys but Tab and
// Escape, which move on and close as ever.
import type { KeyboardEvent, MouseEvent } from 'react';
import { isTab } from './dom';

export interface BusyProps {
  'aria-disabled'?: true;
  'aria-busy'?: true;
  onClickCapture?: (e: MouseEvent) => void;
  onMouseDownCapture?: (e: MouseEvent) => void;
  onKeyDownCapture?: (e: KeyboardEvent) => void;
}

const swallow = (e: MouseEvent) => {
  e.preventDefault();
  e.stopPropagation();
};

const IDLE: BusyProps = {};
const BUSY: BusyProps = {
  'aria-disabled': true,
  'aria-busy': true,
  onClickCapture: swallow,
  // keeps a select's list closed and the focus where it is
  onMouseDownCapture: (e) => e.preventDefault(),
  onKeyDownCapture: (e) => {
    if (!isTab(e) && e.key !== 'Escape') e.preventDefault();
  },
};

/** What a button, select or field takes while an action runs, in place of `disabled`. */
export function busyControl(busy: boolean): BusyProps {
  return busy ? BUSY : IDLE;
}
