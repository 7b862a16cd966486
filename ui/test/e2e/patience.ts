// The end-to-end suites' one patience and their one way to wait for a condition: the harness's
// `until` and `holds` and the WebKit driver's waits all go through `poll`, so a case never sleeps
// for a fixed time nor keeps a deadline of its own. This is the one file of the suites that reads
// a clock (the lint's waits rule is off here alone).

/**
 * How long a condition may take to come about before a case gives up on it. It bounds a wait and
 * judges nothing: a loaded two-core machine stretches every step, so it is one generous figure,
 * which a wait may lengthen when it knows it is long but never shorten.
 */
export const PATIENCE_MS = 15_000;

/** A condition a wait polls for: read from the stand-in, from the page or from the driver. */
export type Condition = () => boolean | Promise<boolean>;

/** The test process's monotonic clock, in milliseconds. */
export function clock(): number {
  return performance.now();
}

/**
 * Polls `cond` in real time, every `everyMs`, until it holds or `ms` (at least the patience) have
 * passed; whether it held. A condition that throws ends the wait with its error.
 */
export async function poll(cond: Condition, ms = PATIENCE_MS, everyMs = 10): Promise<boolean> {
  const end = clock() + Math.max(ms, PATIENCE_MS);
  for (;;) {
    if (await cond()) return true;
    if (clock() > end) return false;
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

/**
 * Waits until the clock has reached `at` (a reading of `clock()`): for a span the system under
 * test counts in real time, such as the double-click time between two presses of the same place.
 */
export async function reach(at: number): Promise<void> {
  await poll(() => clock() >= at, at - clock());
}

/**
 * The page's own clock (its `Date.now()`, which an installed Playwright clock fakes): where a case
 * holds the page clock a moment ahead, or measures a delay the page stamped.
 */
export function pageTime(page: { evaluate<R>(fn: () => R): Promise<R> }): Promise<number> {
  return page.evaluate(() => Date.now());
}

/** What `stampRequests` has seen: the page's clock at each request, and how many await their answer. */
export interface Stamps {
  at: number[];
  open: number;
}

/**
 * Stamps each request the page makes to an address holding `part` with the page's own clock, and
 * counts those still waiting for their answer: for a case that measures the page's spacing of its
 * requests against its (installed) clock. The returned read gives what was seen so far.
 */
export async function stampRequests(page: { evaluate<R, A>(fn: (arg: A) => R, arg: A): Promise<R> }, part: string): Promise<() => Promise<Stamps>> {
  await page.evaluate((p) => {
    const seen: Stamps = { at: [], open: 0 };
    (window as unknown as { __stamps: Stamps }).__stamps = seen;
    const plain = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (!String(input).includes(p)) return plain(input, init);
      seen.at.push(Date.now());
      seen.open++;
      return plain(input, init).finally(() => seen.open--);
    };
  }, part);
  return () => page.evaluate((_: null) => {
    const s = (window as unknown as { __stamps: Stamps }).__stamps;
    return { at: s.at.slice(), open: s.open };
  }, null);
}

/** The page's clock as `giveStamps` leaves it in the page, for the case's own page code. */
export interface Stamping {
  __stamp(): number;
}

/**
 * Leaves the page's own clock in the page as `window.__stamp()`, for a case's page code that
 * stamps the moment of a change it watches there (the test's clock, or a frame a busy machine
 * shows late, would stamp it late).
 */
export async function giveStamps(page: { evaluate<R>(fn: () => R): Promise<R> }): Promise<void> {
  await page.evaluate(() => {
    (window as unknown as Stamping).__stamp = () => performance.now();
  });
}
