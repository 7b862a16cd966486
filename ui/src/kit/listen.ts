// The one way a component listens to the window for the user's input (keys, presses): the
// listener is added once, when the component mounts, and calls the handler of the latest render.
// A listener removed and added again by a re-render can miss the event being dispatched at that
// moment: a handler earlier in the dispatch that changes state makes React run the re-render's
// pending effects, which remove the listener before its turn, and a listener added during a
// dispatch does not get that event. A key pressed just after a re-render would be lost.
import { useEffect, useLayoutEffect, useRef } from 'react';

/**
 * Listens for `type` on the window while the component is mounted (in the capture phase with
 * `capture`), calling the `handler` of the latest render; a handler that applies only in some
 * state checks that state itself.
 */
export function useWindowListener<K extends keyof WindowEventMap>(type: K, handler: (e: WindowEventMap[K]) => void, capture = false): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const on = (e: WindowEventMap[K]) => latest.current(e);
    window.addEventListener(type, on, capture);
    return () => window.removeEventListener(type, on, capture);
  }, [type, capture]);
}
