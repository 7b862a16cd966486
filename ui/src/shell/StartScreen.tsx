// The start screen shown while the backend is not yet answering, or while the window refuses its
// address because another program holds its port (`held`: the window's words). The page keeps
// asking the window meanwhile, so it connects by itself once the port is free.
export function StartScreen({ unreachable, held = null, onRetry }: { unreachable: boolean; held?: string | null; onRetry: () => void }) {
  if (held !== null) {
    return (
      <div className="start-screen" role="alert">
        <Logo />
        <h1>Another program holds Ruxo's backend port</h1>
        <p>{held}</p>
        <p>Ruxo connects by itself once the port is free. Retry checks the port again now.</p>
        <button type="button" onClick={onRetry}>
          Retry
        </button>
      </div>
    );
  }
  if (unreachable) {
    return (
      <div className="start-screen" role="alert">
        <Logo />
        <h1>Ruxo's engine isn't responding</h1>
        <p>It didn't start within the expected time. Try again in a moment; if it keeps failing, quit and reopen Ruxo.</p>
        <button type="button" onClick={onRetry}>
          Retry
        </button>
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
