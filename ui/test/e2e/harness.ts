// One headless Chromium per test file, the stand-in backend on one port and the built bundle
// on another (the page and the API on different origins, as in the desktop program).
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { apiServer, listen, pageServer } from '../standin/server.mjs';
import { CHAPTERS } from '../../src/tour/chapters';

const CHAPTER_IDS = CHAPTERS.map((c) => c.id);

/** Debian's headless Chromium (no sandbox, no background networking); `autoplay` lets media play without a gesture. */
export function launchChromium(opts: { autoplay?: boolean } = {}): Promise<Browser> {
  const autoplay = opts.autoplay ? ['--autoplay-policy=no-user-gesture-required'] : [];
  return chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    args: ['--no-sandbox', '--disable-background-networking', ...autoplay, '--disable-dev-shm-usage'],
  });
}

/**
 * The tutorial stays away: every chapter and moment counts as seen, but those in `unseen`, unless
 * the page stored progress.
 */
async function withoutTour(page: Page, unseen: readonly string[] = []): Promise<Page> {
  await page.addInitScript((seen) => {
    if (localStorage.getItem('quarn.tour.v1') === null) localStorage.setItem('quarn.tour.v1', JSON.stringify({ seen }));
  }, CHAPTER_IDS.filter((id) => !unseen.includes(id)));
  return page;
}

// RUXO_DIST runs the suite on another build (a development build checks the double mounts)
export const DIST = process.env.RUXO_DIST ?? join(__dirname, '..', '..', 'dist');
export const SHOTS = join(__dirname, 'shots');
export const FAKE_BRIDGE = join(__dirname, '..', 'standin', 'fakeBridge.js');

export interface Harness {
  browser: Browser;
  api: ReturnType<typeof apiServer>;
  apiBase: string;
  pageUrl: string;
  /** A page of the bundle; with `bridge` the fake desktop program is installed (its replies). */
  newPage(opts?: {
    bridge?: { replies?: Record<string, unknown> };
    /** the whole tour as new, or only these chapters and moments */
    tour?: boolean | { unseen: readonly string[] };
    viewport?: { width: number; height: number };
    deviceScaleFactor?: number;
    reducedMotion?: 'reduce' | 'no-preference';
  }): Promise<Page>;
  /** Ends the browser and the servers; fails when a request reached the stand-in without the run's key. */
  close(): Promise<void>;
}

export async function startHarness(dist = DIST): Promise<Harness> {
  const pages: Server = pageServer(dist);
  const pagePort = await listen(pages);
  const pageUrl = `http://127.0.0.1:${pagePort}/`;
  const api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
  const apiBase = `http://127.0.0.1:${await listen(api.server)}`;
  const browser = await launchChromium({ autoplay: true });
  mkdirSync(SHOTS, { recursive: true });
  // pages opened straight from the browser also keep the tutorial away
  const plainPage = browser.newPage.bind(browser);
  browser.newPage = async (o) => withoutTour(await plainPage(o));
  return {
    browser,
    api,
    apiBase,
    pageUrl,
    async newPage(opts) {
      const page = await plainPage({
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

/** A condition a test waits for: read from the stand-in, or from the page. */
export type Condition = () => boolean | Promise<boolean>;

/** Polls `cond` in real time until it holds or `ms` have passed; whether it held. */
async function poll(cond: Condition, ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
}

/**
 * Waits (in real time) until `cond` holds, for network settling between clock steps; throws when
 * it has not in `ms`, or when the condition throws.
 */
export async function until(cond: Condition, ms = 15_000): Promise<void> {
  if (!(await poll(cond, ms))) throw new Error(`condition not met in time: ${cond}`);
}

/**
 * Whether `cond` comes to hold in `ms`, waiting in real time: for a test that reports what does
 * not come about and goes on. A condition that throws (a page between two screens, an element
 * not drawn yet) does not hold yet.
 */
export function holds(cond: Condition, ms = 15_000): Promise<boolean> {
  return poll(() => Promise.resolve().then(cond).catch(() => false), ms);
}

/** The fake desktop program's native engine: available, a load report with every lane ready, a locate reply. */
export const FAKE_ENGINE = {
  engine_available: { value: true },
  engine_clock_probe: { fn: '() => ({ host_ns: 4e14 + performance.now() * 1e6, seq: 0 })' },
  engine_load_timeline: {
    fn: `(a) => { const t = JSON.parse(a.json); return { generation: 'g1', lanes: t.lanes.map((l) => ({ lane_id: l.lane_id, device_id: l.device_id, state: 'ready', avail_samples: 0, xruns: 0, error: null })), swapped: [], reopened: [] }; }`,
  },
  engine_locate: { value: { took_ms: 1, starved: [] } },
};

/** The fake desktop program's recorded commands. */
export function bridgeCalls(page: Page): Promise<{ cmd: string; args: unknown; t: number }[]> {
  return page.evaluate(() => (window as unknown as { __fake: { calls: { cmd: string; args: unknown; t: number }[] } }).__fake.calls.slice());
}

/** One harness for the calling test file: started before its tests, closed after them. */
export function harnessForFile(): () => Harness {
  let h: Harness | undefined;
  beforeAll(async () => {
    h = await startHarness();
    h.api.state.projectsMode = 'ok';
  });
  afterAll(async () => {
    await h?.close();
  });
  return () => h!;
}

/** A paused page clock: timers fire only when the test runs the clock. */
export async function pausedClock(page: Page): Promise<void> {
  const t0 = new Date('2026-06-01T20:00:00Z').getTime();
  await page.clock.install({ time: t0 });
  await page.clock.pauseAt(t0 + 1_000);
}

/** Headless Chromium over a built folder served read-only: its address and the closer. */
export async function staticPages(dir: string): Promise<{ browser: Browser; url: string; close(): Promise<void> }> {
  const server = pageServer(dir);
  const url = `http://127.0.0.1:${await listen(server)}/`;
  const browser = await launchChromium();
  return {
    browser,
    url,
    async close() {
      await browser.close();
      server.closeAllConnections();
      await new Promise((ok) => server.close(() => ok(undefined)));
    },
  };
}
