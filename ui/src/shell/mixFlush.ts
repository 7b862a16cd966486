// Registry of flushers that save unsaved mix documents before the program quits or restarts.
type Flusher = () => Promise<unknown> | unknown;

const flushers = new Set<Flusher>();

export function registerMixFlusher(f: Flusher): () => void {
  flushers.add(f);
  return () => flushers.delete(f);
}

/** Runs every registered flusher and waits for them, at most `limitMs`. Failures are logged. */
export function flushMixSaves(limitMs: number): Promise<void> {
  const all = Promise.allSettled(
    [...flushers].map(async (f) => {
      try {
        await f();
      } catch (e) {
        console.error('[quarn] mix save flush failed:', e);
      }
    }),
  ).then(() => undefined);
  return Promise.race([all, new Promise<void>((r) => setTimeout(r, limitMs))]);
}
