// An effect that runs once per mounted component, also under the development double mount
// (mount, unmount, mount at once): the cleanup waits a microtask and is dropped when the
// component mounts again in between, so a poll or a check is not started twice.
import { useEffect, useEffectEvent, useRef } from 'react';

export function useOnce(effect: () => void | (() => void)): void {
  const state = useRef<{ cleanup: void | (() => void); pending: boolean } | null>(null);
  const run = useEffectEvent(() => effect());
  // the effect runs once by design: a later `effect` is not run
  useEffect(() => {
    if (state.current?.pending) {
      state.current.pending = false;
    } else {
      state.current = { cleanup: run(), pending: false };
    }
    return () => {
      const s = state.current!;
      s.pending = true;
      queueMicrotask(() => {
        if (!s.pending) return;
        s.pending = false;
        state.current = null;
        s.cleanup?.();
      });
    };
  }, []);
}
