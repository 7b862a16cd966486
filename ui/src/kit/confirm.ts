// A confirmation drawn in place of the control that asks for it (a row's "×" turning into
// "Remove | Cancel"): the control leaves the page as the question comes, so the focus would fall
// to whatever came before it, where a second Enter does something else. The question takes the
// focus on its safe choice instead, and when it goes away unanswered the focus goes back to the
// control that asked.
import { useCallback, useLayoutEffect, useRef, useState } from 'react';

export interface InPlaceConfirm {
  /** whether the question is shown in place of the control */
  asking: boolean;
  /** the callback ref of the control that asks (shown while the question is not) */
  bindAsker: (el: HTMLButtonElement | null) => void;
  /** the callback ref of the question's safe choice, which takes the focus when it is shown */
  bindSafe: (el: HTMLButtonElement | null) => void;
  /** shows the question */
  ask(): void;
  /** takes the question away unanswered: the focus goes back to the control that asked */
  cancel(): void;
  /** takes the question away once answered (what follows decides where the focus goes) */
  done(): void;
}

/** The state of a confirmation drawn in place of the control that asks for it. */
export function useInPlaceConfirm(): InPlaceConfirm {
  const [asking, setAsking] = useState(false);
  const asker = useRef<HTMLButtonElement | null>(null);
  const safe = useRef<HTMLButtonElement | null>(null);
  // where the focus goes once the next change is drawn: only a change made by the user moves it
  const focusNext = useRef<'asker' | 'safe' | null>(null);
  useLayoutEffect(() => {
    const to = focusNext.current === 'asker' ? asker.current : focusNext.current === 'safe' ? safe.current : null;
    focusNext.current = null;
    to?.focus();
  }, [asking]);
  const bindAsker = useCallback((el: HTMLButtonElement | null) => void (asker.current = el), []);
  const bindSafe = useCallback((el: HTMLButtonElement | null) => void (safe.current = el), []);
  const ask = useCallback(() => {
    focusNext.current = 'safe';
    setAsking(true);
  }, []);
  const cancel = useCallback(() => {
    focusNext.current = 'asker';
    setAsking(false);
  }, []);
  const done = useCallback(() => {
    focusNext.current = null;
    setAsking(false);
  }, []);
  return { asking, bindAsker, bindSafe, ask, cancel, done };
}
