// One browser per test file, the stand-in backend on one port and the built bundle on another
// (the page and the API on different origins, as in the desktop program).
//
// The browser is Debian's headless Chromium, through Playwright. A suite that checks looks,
// focus or keys runs in the desktop window's engine too: it asks for both engines
// (`harnessForFile({ engines: 'both' })`, or `staticPages(dir, { engines: 'both' })`), which
// puts it in the WebKit run (vitest.webkit.config.ts, RUXO_ENGINE=webkit: WebKitGTK through
// WebKitWebDriver, driver/webkit.ts). Its pages are then the engine-neutral `Page` of
// driver/page.ts, the part of Playwright's page such cases use, so one source serves both; a
// case that needs what only Chromium offers (its clock, its console, a pixel ratio) runs there
// alone, `it.runIf(ENGINE === 'chromium')`, through `playwright(page)`.
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { chromium, type Browser, type Page as PwPage } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { apiServer, credentialFor, digest, listen, pageServer } from '../standin/server.mjs';
import { CHAPTERS } from '../../src/tour/chapters';
import { ENGINE, type Page } from './driver/page';
import { PRELUDES, WebKitBrowser, WebKitPage } from './driver/webkit';
import { PATIENCE_MS, pageTime, poll, type Condition } from './patience';

export { ENGINE, type Page } from './driver/page';
export { PATIENCE_MS, type Condition } from './patience';

const CHAPTER_IDS = CHAPTERS.map((c) => c.id);

/** Debian's headless Chromium (no sandbox, no background networking); `autoplay` lets media play without a gesture. */
export function launchChromium(opts: { autoplay?: boolean } = {}): Promise<Browser> {
  const autoplay = opts.autoplay ? ['--autoplay-policy=no-user-gesture-required'] : [];
  return chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    args: ['--no-sandbox', '--disable-background-networking', ...autoplay, '--disable-dev-shm-usage'],
  });
}

export interface PageOptions {
  viewport?: { width: number; height: number };
  /** Chromium only */
  deviceScaleFactor?: number;
  /** Chromium only */
  reducedMotion?: 'reduce' | 'no-preference';
}

/** A browser of one engine: fresh pages (each with its own storage), and its end. */
interface EngineBrowser<P extends Page> {
  newPage(opts: PageOptions): Promise<P>;
  close(): Promise<void>;
}

async function launch(engine: 'chromium', opts?: { autoplay?: boolean }): Promise<EngineBrowser<PwPage>>;
async function launch(engine: typeof ENGINE, opts?: { autoplay?: boolean }): Promise<EngineBrowser<Page>>;
async function launch(engine: typeof ENGINE, opts: { autoplay?: boolean } = {}): Promise<EngineBrowser<Page>> {
  if (engine === 'webkit') {
    const webkit = await WebKitBrowser.launch();
    return {
      newPage(o) {
        if (o.deviceScaleFactor !== undefined || o.reducedMotion !== undefined) throw new Error('the WebKit pages have no pixel ratio or reduced motion of their own');
        return webkit.newPage(o);
      },
      close: () => webkit.close(),
    };
  }
  const browser = await launchChromium(opts);
  return { newPage: (o) => browser.newPage(o), close: () => browser.close() };
}

/**
 * The Playwright page under a page of the Chromium run, for what only Chromium offers (its
 * clock, its console, network events); a case that needs it runs in Chromium alone.
 */
export function playwright(page: Page): PwPage {
  if (page instanceof WebKitPage) throw new Error('a Chromium-only step ran in the WebKit run: give its case it.runIf(ENGINE === \'chromium\')');
  return page as PwPage;
}

/**
 * The tutorial stays away: every chapter and moment counts as seen, but those in `unseen`, unless
 * the page stored progress.
 */
async function withoutTour<P extends Page>(page: P, unseen: readonly string[] = []): Promise<P> {
  await page.addInitScript((seen) => {
    if (localStorage.getItem('quarn.tour.v1') === null) localStorage.setItem('quarn.tour.v1', JSON.stringify({ seen }));
  }, CHAPTER_IDS.filter((id) => !unseen.includes(id)));
  return page;
}

// RUXO_DIST runs the suite on another build (a development build checks the double mounts)
export const DIST = process.env.RUXO_DIST ?? join(__dirname, '..', '..', 'dist');
/** Where cases keep their screenshots (the WebKit run's in `webkit/`). */
export const SHOTS = join(__dirname, 'shots', ENGINE === 'webkit' ? 'webkit' : '');
export const FAKE_BRIDGE = join(__dirname, '..', 'standin', 'fakeBridge.js');

export interface Harness<P extends Page = PwPage> {
  api: ReturnType<typeof apiServer>;
  apiBase: string;
  pageUrl: string;
  /** A page of the bundle; with `bridge` the fake desktop program is installed (its replies). */
  newPage(
    opts?: PageOptions & {
      bridge?: {
        replies?: Record<string, unknown>;
        /** the fake video wall's script from the start (test/standin/fakeVideo.js), such as its cells' states */
        video?: Record<string, unknown>;
      };
      /** the whole tour as new, or only these chapters and moments */
      tour?: boolean | { unseen: readonly string[] };
    },
  ): Promise<P>;
  /** Ends the browser and the servers; fails when a request reached the stand-in without the run's key. */
  close(): Promise<void>;
}

/** Both engines: the run's (Chromium, or WebKit in the WebKit run). */
export interface BothEngines {
  engines: 'both';
}

/** The stand-in backend, the bundle and a browser: Chromium, or with `both` the run's engine. */
export async function startHarness(dist?: string): Promise<Harness>;
export async function startHarness(dist: string, both: BothEngines): Promise<Harness<Page>>;
export async function startHarness(dist = DIST, both?: BothEngines): Promise<Harness<Page>> {
  const pages: Server = pageServer(dist, { preludes: PRELUDES });
  const pagePort = await listen(pages);
  const pageUrl = `http://127.0.0.1:${pagePort}/`;
  const api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
  const apiBase = `http://127.0.0.1:${await listen(api.server)}`;
  const browser = await launch(both ? ENGINE : 'chromium', { autoplay: true });
  mkdirSync(SHOTS, { recursive: true });
  return {
    api,
    apiBase,
    pageUrl,
    async newPage(opts) {
      const page = await browser.newPage({
        viewport: opts?.viewport ?? { width: 1280, height: 800 },
        deviceScaleFactor: opts?.deviceScaleFactor,
        reducedMotion: opts?.reducedMotion,
      });
      if (!opts?.tour) await withoutTour(page);
      else if (opts.tour !== true) await withoutTour(page, opts.tour.unseen);
      // a plain browser page learns the stand-in's address and key as the stand-in's own page
      // server tells them; a page with the fake desktop program asks it for them
      await page.addInitScript(([base, key]) => {
        Object.assign(window, { __QUARN_API_BASE__: base, __QUARN_API_KEY__: key });
      }, [apiBase, api.key]);
      if (opts?.bridge) {
        await page.addInitScript((cfg) => {
          (window as unknown as { __FAKE_BRIDGE__: unknown }).__FAKE_BRIDGE__ = cfg;
        }, { apiBase, apiKey: api.key, ...opts.bridge });
        await page.addInitScript({ path: FAKE_BRIDGE });
      }
      return page;
    },
    async close() {
      await browser.close();
      await api.close();
      pages.closeAllConnections();
      await new Promise((ok) => pages.close(() => ok(undefined)));
      // every request the pages made, on every route, carried the run's key
      const refused = api.state.refused.map((r) => `${r.method} ${r.path}`);
      if (refused.length) throw new Error(`the stand-in was reached without the key: ${[...new Set(refused)].join(', ')}`);
    },
  };
}

/**
 * Waits (in real time) until `cond` holds, for network settling between clock steps; throws when
 * it has not within the harness's patience (or a longer `ms`), or when the condition throws.
 */
export async function until(cond: Condition, ms = PATIENCE_MS): Promise<void> {
  if (!(await poll(cond, ms))) throw new Error(`condition not met in time: ${cond}`);
}

/** What takes the focus: a locator of either engine's page. */
interface Focusable {
  focus(): Promise<void>;
  evaluate<R>(fn: (el: Element) => R): Promise<R>;
}

/**
 * Puts the focus on `target` and returns once it holds it. A control that is not yet enabled (a
 * button waiting for its screen's data) or not yet drawn takes no focus, and a key pressed then
 * lands on whatever had it; so the focus is given again until the page shows it there.
 */
export async function focusOn(target: Focusable): Promise<void> {
  await until(async () => {
    await target.focus();
    return target.evaluate((el) => el === el.ownerDocument.activeElement);
  });
}

/**
 * Whether `cond` comes to hold within the harness's patience (or a longer `ms`), waiting in real
 * time: for a test that reports what does not come about and goes on. A condition that throws (a
 * page between two screens, an element not drawn yet) does not hold yet.
 */
export function holds(cond: Condition, ms = PATIENCE_MS): Promise<boolean> {
  return poll(() => Promise.resolve().then(cond).catch(() => false), ms);
}

/**
 * Runs the paused page clock (`pausedClock`) in steps of `stepMs` until `cond` holds, the network
 * answering between the steps (a poll arms its next one only once it has its answer); throws when
 * it has not within the harness's patience (or a longer `ms`).
 */
export async function runClockUntil(page: Page, cond: Condition, stepMs: number, ms = PATIENCE_MS): Promise<void> {
  await until(async () => (await cond()) || (await playwright(page).clock.runFor(stepMs), false), ms);
}

/**
 * A round trip through the page and the stand-in, for a case that then checks that something did
 * not come about: the page runs its queued work (the effects of what it last drew), then asks the
 * stand-in for a path of its own and has the answer. What the page sent before has reached the
 * stand-in by then. It reads no timer, so a paused page clock does not hold it up.
 */
export async function roundTrip(page: Page): Promise<void> {
  const key = await page.evaluate(() => (window as unknown as { __QUARN_API_KEY__: string }).__QUARN_API_KEY__);
  await page.evaluate(async (auth) => {
    await new Promise((ok) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = ok;
      ch.port2.postMessage(null);
    });
    const w = window as unknown as { __QUARN_API_BASE__: string };
    await fetch(`${w.__QUARN_API_BASE__}/api/e2e/round-trip`, { headers: { 'X-Quarn-Auth': auth } });
  }, credentialFor(key).auth);
}

/**
 * The headers a test's own answer to an intercepted request (`route.fulfill`) carries so that the
 * page reads it, as the backend's would: the proof of the request's credential under `key`, and
 * the CORS headers that let the page see it.
 */
export function provenAnswer(headers: Record<string, string>, key: string): Record<string, string> {
  const nonce = (headers['x-quarn-auth'] ?? '').split('.')[0];
  return { 'Access-Control-Allow-Origin': '*', 'Access-Control-Expose-Headers': 'X-Quarn-Proof', 'X-Quarn-Proof': digest(key, `quarn-backend:${nonce}`) };
}

/** The fake desktop program's native engine: available, a load report with every lane ready, a locate reply. */
export const FAKE_ENGINE = {
  engine_available: { value: true },
  engine_clock_probe: { fn: '() => ({ host_ns: window.__fake.hostNs(), seq: 0 })' },
  engine_load_timeline: {
    fn: `(a) => { const t = JSON.parse(a.json); return { generation: 'g1', lanes: t.lanes.map((l) => ({ lane_id: l.lane_id, device_id: l.device_id, state: 'ready', avail_samples: 0, xruns: 0, error: null })), swapped: [], reopened: [] }; }`,
  },
  // a move of the player is answered at once, or held while the case holds the engine's answers
  engine_locate: {
    fn: `() => {
      const w = window;
      const done = { took_ms: 1, starved: [] };
      if (!w.__holdMoves) return done;
      return new Promise((ok) => (w.__heldMoves = [...(w.__heldMoves ?? []), () => ok(done)]));
    }`,
  },
};

type MovesWindow = { __holdMoves?: boolean; __heldMoves?: (() => void)[] };

/** From now on the fake engine holds its answer to every move of the player, until `answerMoves`. */
export async function holdMoves(page: Page): Promise<void> {
  await page.evaluate(() => {
    (window as unknown as MovesWindow).__holdMoves = true;
  });
}

/** How many moves of the player the fake engine holds unanswered. */
export function heldMoves(page: Page): Promise<number> {
  return page.evaluate(() => ((window as unknown as MovesWindow).__heldMoves ?? []).length);
}

/** The fake engine answers the moves it holds, and every later one at once. */
export async function answerMoves(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as MovesWindow;
    w.__holdMoves = false;
    w.__heldMoves?.splice(0).forEach((ok) => ok());
  });
}

/**
 * Starts keeping the page's uncaught errors and unhandled rejections; the returned read gives
 * those kept so far.
 */
export async function pageErrors(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as unknown as { __pageErrors?: string[] };
    if (w.__pageErrors) return;
    const errors: string[] = (w.__pageErrors = []);
    addEventListener('error', (e) => errors.push(e.message));
    addEventListener('unhandledrejection', (e) => errors.push(String(e.reason?.message ?? e.reason)));
  });
  return () => page.evaluate(() => (window as unknown as { __pageErrors: string[] }).__pageErrors.slice());
}

/** The fake desktop program's recorded commands. */
export function bridgeCalls(page: Page): Promise<{ cmd: string; args: unknown; t: number }[]> {
  return page.evaluate(() => (window as unknown as { __fake: { calls: { cmd: string; args: unknown; t: number }[] } }).__fake.calls.slice());
}

/** One harness for the calling test file: started before its tests, closed after them. */
export function harnessForFile(): () => Harness;
export function harnessForFile(both: BothEngines): () => Harness<Page>;
export function harnessForFile(both?: BothEngines): () => Harness<Page> {
  let h: Harness<Page> | undefined;
  beforeAll(async () => {
    h = both ? await startHarness(DIST, both) : await startHarness();
    h.api.state.projectsMode = 'ok';
  });
  afterAll(async () => {
    await h?.close();
  });
  return () => h!;
}

/** A paused page clock: timers fire only when the test runs the clock (Chromium only). */
export async function pausedClock(page: Page): Promise<void> {
  const t0 = new Date('2026-06-01T20:00:00Z').getTime();
  await playwright(page).clock.install({ time: t0 });
  await playwright(page).clock.pauseAt(t0 + 1_000);
}

/**
 * Stops the page's installed, running clock (`page.clock.install()`) a moment ahead of its own
 * time; tried again when the page's time passed that moment first (Chromium only). A case then
 * runs it on with `runFor`, every timer that comes due firing on its way, and lets it go with
 * `resume`.
 */
export async function holdClock(page: Page): Promise<void> {
  for (let tries = 0; ; tries++) {
    try {
      return await playwright(page).clock.pauseAt((await pageTime(page)) + 500);
    } catch (e) {
      if (tries > 5 || !String(e).includes('past')) throw e;
    }
  }
}

/**
 * The page has drawn two more frames: what it was given before (a message, a screen's data) is
 * on the screen. Not for a page whose clock is paused (its frames wait for the clock).
 */
export async function drawn(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
}

/** A built folder served read-only: its address, the browser's pages, and the closer. */
export interface StaticPages<P extends Page> {
  url: string;
  newPage(opts?: PageOptions): Promise<P>;
  close(): Promise<void>;
}

/** Headless Chromium (or with `both`, the run's engine) over a built folder served read-only. */
export async function staticPages(dir: string): Promise<StaticPages<PwPage>>;
export async function staticPages(dir: string, both: BothEngines): Promise<StaticPages<Page>>;
export async function staticPages(dir: string, both?: BothEngines): Promise<StaticPages<Page>> {
  const server = pageServer(dir, { preludes: PRELUDES });
  const url = `http://127.0.0.1:${await listen(server)}/`;
  const browser = await launch(both ? ENGINE : 'chromium');
  mkdirSync(SHOTS, { recursive: true });
  return {
    url,
    newPage: (opts = {}) => browser.newPage(opts),
    async close() {
      await browser.close();
      server.closeAllConnections();
      await new Promise((ok) => server.close(() => ok(undefined)));
    },
  };
}
