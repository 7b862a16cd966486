// The program in full screen: the screen shows the program picture alone over the whole page,
// and the window (in a browser, the page) goes full screen with it. F, Escape or the program's
// button bring the screen back, as does the window or the browser leaving full screen by itself.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isFullScreen, setFullScreen, watchFullScreen } from '../../desktop/fullscreen';

export interface FullProgram {
  full: boolean;
  enter(): void;
  leave(): void;
}

const refused = (e: unknown) => console.warn('[cuts] full screen refused:', e);

/** Full screen of the program while `allowed` (the screen shown, Reframe closed). */
export function useFullProgram(allowed: boolean): FullProgram {
  const [full, setFull] = useState(false);
  // What the page knows of the window: `wanted` while the program is full screen, `ours` once the
  // page put the window in full screen (leaving undoes only that), `on` once the window was seen
  // there. The window is asked and switched one step after the other, so a quick F and Escape
  // leave it as it was.
  const win = useRef({ wanted: false, ours: false, on: false, steps: Promise.resolve() });
  const step = useCallback((run: () => Promise<void>) => {
    const w = win.current;
    w.steps = w.steps.then(run).catch(refused);
  }, []);

  const leave = useCallback(() => {
    const w = win.current;
    w.wanted = false;
    w.on = false;
    setFull(false);
    step(async () => {
      if (!w.ours || w.wanted) return;
      w.ours = false;
      await setFullScreen(false);
    });
  }, [step]);

  const enter = useCallback(() => {
    const w = win.current;
    if (w.wanted) return;
    w.wanted = true;
    setFull(true);
    step(async () => {
      if (!w.wanted || w.ours) return;
      if (await isFullScreen()) {
        w.on = true;
        return;
      }
      w.ours = true;
      await setFullScreen(true);
    });
  }, [step]);

  // full screen ended by other means (the browser's own Escape, the window's View menu)
  useEffect(
    () =>
      watchFullScreen((on) => {
        const w = win.current;
        if (!w.wanted) return;
        if (on) w.on = true;
        else if (w.on) {
          w.ours = false;
          leave();
        }
      }),
    [leave],
  );

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- leaving also takes the window out of full screen, outside React, once the screen that disallows it is committed
    if (full && !allowed) leave();
  }, [full, allowed, leave]);
  useEffect(
    () => () => {
      if (win.current.wanted) leave();
    },
    [leave],
  );

  return { full, enter, leave };
}
