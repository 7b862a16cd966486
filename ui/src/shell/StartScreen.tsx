import { useEffect, useRef, type ReactNode } from 'react';
import type { BackendEnd } from '../api/backend';
import { isTab } from '../kit/dom';
import { ScrollRegion } from '../kit/ScrollRegion';

// The start screen shown while the backend is not yet answering, while the window refuses its
// address because another program holds its port (`held`: the window's words), or once the
// backend is over for this window (`end`: it ended, with its last lines, or was not started).
// While the port is held the page keeps asking the window; the backend the program ships does not
// wait for the port (it ends when it cannot take it), so the screen tells the user what frees it.

/** What the held-port screen tells the user to do. */
export const HELD_NEXT =
  "Ruxo's backend cannot start while that program holds the port. Close that program, then quit Ruxo and open it again. Retry checks the port again now.";

/**
 * A screen's one control: it takes the focus when the screen shows, and keeps it on Tab, which
 * would otherwise leave the page with nothing to come back to.
 */
function OnlyAction({ onPress, children }: { onPress: () => void; children: ReactNode }) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <button type="button" ref={ref} onClick={onPress} onKeyDown={(e) => isTab(e) && e.preventDefault()}>
      {children}
    </button>
  );
}

export function StartScreen({ unreachable, held = null, end = null, onRetry }: { unreachable: boolean; held?: string | null; end?: BackendEnd | null; onRetry: () => void }) {
  if (end !== null) {
    return (
      <div className="start-screen" role="alert">
        <Logo />
        <h1>{end.kind === 'ended' ? "Ruxo's backend has ended" : "Ruxo won't start its backend"}</h1>
        <p>{end.text}</p>
        {end.lines.length > 0 && (
          <ScrollRegion label="The backend's last lines" className="backend-lines">
            <pre>{end.lines.join('\n')}</pre>
          </ScrollRegion>
        )}
      </div>
    );
  }
  if (held !== null) {
    return (
      <div className="start-screen" role="alert">
        <Logo />
        <h1>Another program holds Ruxo's backend port</h1>
        <p>{held}</p>
        <p>{HELD_NEXT}</p>
        <OnlyAction onPress={onRetry}>Retry</OnlyAction>
      </div>
    );
  }
  if (unreachable) {
    return (
      <div className="start-screen" role="alert">
        <Logo />
        <h1>Ruxo's engine isn't responding</h1>
        <p>It didn't start within the expected time. Try again in a moment; if it keeps failing, quit and reopen Ruxo.</p>
        <OnlyAction onPress={onRetry}>Retry</OnlyAction>
      </div>
    );
  }
  return (
    <div className="start-screen" role="status">
      <Logo />
      <div className="spinner" aria-hidden="true" />
      <h1>Starting backend…</h1>
      <p>The first launch after installing can take up to a minute.</p>
    </div>
  );
}

function Logo() {
  return <img className="logo" src="/favicon.svg" alt="Ruxo" width={64} height={64} />;
}
