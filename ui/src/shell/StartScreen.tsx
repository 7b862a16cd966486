// The start screen shown while the backend is not yet answering.
export function StartScreen() {
  return (
    <div className="start-screen" role="status">
      <h1>Starting backend…</h1>
      <p>The first launch after installing can take up to a minute.</p>
    </div>
  );
}
