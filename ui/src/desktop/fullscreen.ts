// Full screen: in the desktop program the window's own fullscreen switch and query (the main
// window's permissions grant both), in a browser the page's full screen.
import { isDesktop, plugin } from './bridge';

/** Whether the window (or, in a browser, the page) is in full screen now. */
export async function isFullScreen(): Promise<boolean> {
  if (isDesktop()) return (await plugin<unknown>('window', 'is_fullscreen')) === true;
  return document.fullscreenElement !== null;
}

/** Puts the window (or, in a browser, the page) in full screen, or brings it back. */
export async function setFullScreen(on: boolean): Promise<void> {
  if (isDesktop()) {
    await plugin<void>('window', 'set_fullscreen', { value: on });
    return;
  }
  if (on && !document.fullscreenElement) await document.documentElement.requestFullscreen();
  else if (!on && document.fullscreenElement) await document.exitFullscreen();
}

/**
 * Follows full screen as it changes, also by other means than this page's (the browser's own
 * Escape, the window's View menu): `changed` gets the new state. Returns the remover.
 */
export function watchFullScreen(changed: (on: boolean) => void): () => void {
  if (!isDesktop()) {
    const read = () => changed(document.fullscreenElement !== null);
    document.addEventListener('fullscreenchange', read);
    return () => document.removeEventListener('fullscreenchange', read);
  }
  // the window says nothing of its own: its size changes with it, and then it is asked
  let live = true;
  const read = () =>
    void isFullScreen().then(
      (on) => live && changed(on),
      () => {},
    );
  window.addEventListener('resize', read);
  return () => {
    live = false;
    window.removeEventListener('resize', read);
  };
}
