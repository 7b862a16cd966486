// A control is never disabled: the browser would take the focus from it and leave it on the
// page's body, where the next key (Space: playback) reaches the screen. While an action runs it
// keeps the focus, says it is disabled and busy, and ignores presses and keys but Tab and Escape,
// which move on and close as ever. A control whose action cannot run now (a stepper at its end,
// a button with nothing to act on) keeps the focus the same way and says it is disabled; a button
// ignores only the keys that press it, so the screen's own keys still reach the screen.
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
const UNAVAILABLE: BusyProps = {
  'aria-disabled': true,
  onClickCapture: swallow,
  onMouseDownCapture: (e) => e.preventDefault(),
  onKeyDownCapture: (e) => {
    const presses = e.key === 'Enter' || e.key === ' ' || e.code === 'Space';
    if (e.currentTarget instanceof HTMLButtonElement ? presses : !isTab(e) && e.key !== 'Escape') e.preventDefault();
  },
};

/**
 * What a button, select or field takes in place of `disabled`: busy while its action runs, or
 * unavailable while that action cannot run now. Either way it keeps the focus and takes no press.
 */
export function busyControl(busy: boolean, unavailable = false): BusyProps {
  return busy ? BUSY : unavailable ? UNAVAILABLE : IDLE;
}

/** What a control takes while its action cannot run now (a stepper at its end), in place of `disabled`. */
export function unavailableControl(unavailable: boolean): BusyProps {
  return busyControl(false, unavailable);
}
