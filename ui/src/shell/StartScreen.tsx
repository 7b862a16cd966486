// The start screen shown while the backend is not yet answering.
export function StartScreen({ unreachable, onRetry }: { unreachable: boolean; onRetry: () => void }) {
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
