// The camera wall's test page (built here to dist-wall/): the native wall through the fake
// desktop program and its overlay, and the fallback grid playing the stand-in's VP9 clips.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiServer, listen, pageServer } from '../standin/server.mjs';
import { drawn, FAKE_BRIDGE, SHOTS, launchChromium, until } from './harness';

const ROOT = join(__dirname, '..', '..');
const FAKE_VIDEO = join(__dirname, '..', 'standin', 'fakeVideo.js');
let browser: Browser;
let pages: Server;
let api: ReturnType<typeof apiServer>;
let apiBase: string;
let url: string;
let clips: string;

type Call = { cmd: string; args: Record<string, unknown>; t: number };
type R = { x: number; y: number; width: number; height: number };

/** Three short VP9 clips with a running counter (testsrc), made with the system's ffmpeg. */
function makeClips(dir: string): void {
  const make = (src: string, name: string, seconds: number) =>
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${src}=size=320x180:rate=25`, '-t', String(seconds), '-c:v', 'libvpx-vp9', '-g', '25', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '300k', join(dir, name)], {
      timeout: 180_000,
      stdio: ['ignore', 'ignore', 'pipe'],
      maxBuffer: 1 << 20,
    });
  make('testsrc', 'a.webm', 9);
  make('testsrc2', 'b.webm', 9);
  make('rgbtestsrc', 'c.webm', 9);
}

beforeAll(async () => {
  clips = mkdtempSync(join(tmpdir(), 'wall-clips-'));
  makeClips(clips);
  await build({ configFile: join(ROOT, 'test', 'wall', 'vite.config.ts') });
  pages = pageServer(join(ROOT, 'dist-wall'));
  const pagePort = await listen(pages);
  url = `http://127.0.0.1:${pagePort}/`;
  api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
  apiBase = `http://127.0.0.1:${await listen(api.server)}`;
  browser = await launchChromium({ autoplay: true });
});

afterAll(async () => {
  await browser?.close();
  await api?.close();
  pages?.closeAllConnections();
  await new Promise((ok) => pages?.close(() => ok(undefined)));
  rmSync(clips, { recursive: true, force: true });
});

function serveClips(cams: number, kinds: Record<string, { kind?: string; playable?: boolean }> = {}) {
  const files: Record<string, string> = {};
  for (let i = 0; i < cams; i++) {
    const L = String.fromCharCode(65 + i);
    const f = join(clips, ['a.webm', 'b.webm', 'c.webm'][i % 3]);
    files[`cam${L}/${L}001.webm`] = f;
    files[`cam${L}/${L}002.webm`] = f;
  }
  Object.assign(api.state.cutsVideo, { dir: null, files, kinds, throttle: 0 });
}

interface OpenOpts {
  native?: boolean;
  video?: Record<string, unknown>;
  query?: string;
  fixture?: Record<string, unknown>;
  viewport?: { width: number; height: number };
}

async function open(o: OpenOpts = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: o.viewport ?? { width: 1440, height: 900 } });
  await page.addInitScript(([base, key]) => {
    Object.assign(window, { __QUARN_API_BASE__: base, __QUARN_API_KEY__: key });
  }, [apiBase, api.key]);
  if (o.fixture) await page.addInitScript((f) => ((window as unknown as { __WALL_FIXTURE__: unknown }).__WALL_FIXTURE__ = f), o.fixture);
  if (o.native) {
    await page.addInitScript((cfg) => ((window as unknown as { __FAKE_BRIDGE__: unknown }).__FAKE_BRIDGE__ = cfg), { apiBase, apiKey: api.key, video: o.video ?? {} });
    await page.addInitScript({ path: FAKE_BRIDGE });
    await page.addInitScript({ path: FAKE_VIDEO });
  }
  // count the media elements' seeks per pass (big: more than 0.5 s)
  await page.addInitScript(() => {
    // A pass ends when the grid counts it into the page's video statistics: seeks written
    // between two counts belong to one pass, however the browser groups passes into tasks.
    const w = window as unknown as { __seeks: { pass: number; big: boolean; visible: boolean }[]; __pass: number };
    w.__seeks = [];
    w.__pass = 0;
    let stats: { count(...a: number[]): void } | undefined;
    Object.defineProperty(window, '__quarnVideoStats', {
      configurable: true,
      get: () => stats,
      set(v: { count(...a: number[]): void }) {
        const count = v.count.bind(v);
        v.count = (...a: number[]) => {
          count(...a);
          w.__pass++;
        };
        stats = v;
      },
    });
    const d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime')!;
    Object.defineProperty(HTMLMediaElement.prototype, 'currentTime', {
      get() {
        return d.get!.call(this);
      },
      set(v: number) {
        const from = d.get!.call(this) as number;
        w.__seeks.push({ pass: w.__pass, big: Math.abs(v - from) > 0.5, visible: (this as HTMLElement).dataset.visible !== '0' });
        d.set!.call(this, v);
      },
    });
  });
  await page.goto(url + (o.query ?? ''));
  await page.getByTestId('mode').waitFor();
  return page;
}

const calls = (page: Page): Promise<Call[]> => page.evaluate(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls.slice());
const video = async (page: Page, cmd: string) => (await calls(page)).filter((c) => c.cmd === cmd);
const lastLayout = async (page: Page) => (await video(page, 'video_set_layout')).at(-1)?.args as { view_rect: R; cells: { id: string; device_id: string; rect: R; role: string }[]; holes: R[]; scale: number } | undefined;
/** The wall's session clock, in seconds. */
const sessionNow = (page: Page) => page.evaluate(() => (window as unknown as { __wall: { now(): number } }).__wall.now());
/** Waits until the wall's session clock has moved `s` seconds on from now: it plays. */
async function playedOn(page: Page, s: number): Promise<void> {
  const from = await sessionNow(page);
  await until(async () => (await sessionNow(page)) >= from + s);
}
const setScript = (page: Page, s: Record<string, unknown>) => page.evaluate((s) => Object.assign((window as unknown as { __fakeVideo: { script: object } }).__fakeVideo.script, s), s);

describe('native wall through the fake desktop program', () => {
  it('attaches over the cells, lays them out with roles and holes, hides under a modal and detaches on leaving', async () => {
    const page = await open({ native: true });
    await until(() => true);
    await expect.poll(() => page.getByTestId('mode').textContent()).toBe('native');
    await expect.poll(async () => (await video(page, 'video_set_layout')).length).toBeGreaterThan(0);
    const attach = (await video(page, 'video_attach'))[0].args as { rect: R; page_height: number; top_guard: number };
    const expected = await page.evaluate(() => {
      const main = document.querySelector('main')!.getBoundingClientRect();
      const cells = [...document.querySelectorAll('[data-cell]')].map((e) => e.getBoundingClientRect());
      const x0 = Math.max(main.left, Math.min(...cells.map((c) => c.left)));
      const y0 = Math.max(main.top, Math.min(...cells.map((c) => c.top)));
      const x1 = Math.min(main.right, Math.max(...cells.map((c) => c.right)));
      const y1 = Math.min(main.bottom, Math.max(...cells.map((c) => c.bottom)));
      return { rect: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, page_height: innerHeight, top_guard: main.top };
    });
    expect(attach.page_height).toBe(expected.page_height);
    expect(attach.top_guard).toBeCloseTo(expected.top_guard, 3);
    for (const k of ['x', 'y', 'width', 'height'] as const) expect(attach.rect[k]).toBeCloseTo(expected.rect[k], 3);
    let layout = (await lastLayout(page))!;
    expect(layout.cells.map((c) => c.id)).toEqual(['grid:camA', 'grid:camB', 'grid:camC', 'grid:camD', 'grid:camE', 'grid:camF']);
    expect(layout.cells.map((c) => c.role)).toEqual(['on_air', 'idle', 'idle', 'idle', 'idle', 'idle']);
    expect(layout.scale).toBe(1);
    // the chips, badges and menu buttons are holes
    expect(layout.holes.length).toBeGreaterThanOrEqual(12);

    await page.locator('[data-cell="grid:camC"]').hover({ position: { x: 150, y: 120 } });
    await expect.poll(async () => (await lastLayout(page))!.cells.find((c) => c.id === 'grid:camC')?.role).toBe('hover');

    // a cell's menu: a hole equal to its box grown by its shadow (0 8px 24px 0)
    await page.getByRole('button', { name: 'Commands for CAM_B' }).click();
    await page.getByRole('menu', { name: 'Commands for CAM_B' }).waitFor();
    const menu = await page.getByRole('menu', { name: 'Commands for CAM_B' }).boundingBox();
    const grown = { x: menu!.x - 12, y: menu!.y - 4, width: menu!.width + 24, height: menu!.height + 24 };
    await expect
      .poll(async () => (await lastLayout(page))!.holes.some((h) => Math.abs(h.x - grown.x) < 0.01 && Math.abs(h.y - grown.y) < 0.01 && Math.abs(h.width - grown.width) < 0.01 && Math.abs(h.height - grown.height) < 0.01))
      .toBe(true);
    await page.setViewportSize({ width: 1440, height: 900 });
    await drawn(page);
    await page.screenshot({ path: join(SHOTS, 'wall-native-overlay.png') });
    await page.keyboard.press('Escape');

    // a modal hides the wall, closing it shows the wall again
    const hidden = async () => (await video(page, 'video_set_hidden')).map((c) => c.args.hidden);
    await page.getByRole('button', { name: 'Open modal' }).click();
    await expect.poll(hidden).toEqual([false, true]);
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await expect.poll(hidden).toEqual([false, true, false]);
    // a registered hole of zero size blinds the wall
    await page.getByRole('button', { name: 'Empty hole' }).click();
    await expect.poll(hidden).toEqual([false, true, false, true]);
    await page.getByRole('button', { name: 'Drop empty hole' }).click();
    await expect.poll(hidden).toEqual([false, true, false, true, false]);

    // a resize moves the wall; a 0.3 px shift of the grid does not
    const rects = async () => (await video(page, 'video_set_rect')).length;
    await page.setViewportSize({ width: 1280, height: 800 });
    await expect.poll(rects).toBeGreaterThan(0);
    // the last rectangle is the union of the cells as the grid lays them out at the new size
    await expect
      .poll(async () => {
        const last = (await video(page, 'video_set_rect')).at(-1)!.args.rect as R;
        const want = await page.evaluate(() => {
          const cells = [...document.querySelectorAll('[data-cell]')].map((e) => e.getBoundingClientRect());
          return { x: Math.min(...cells.map((c) => c.left)), right: Math.max(...cells.map((c) => c.right)) };
        });
        return Math.abs(last.x - want.x) < 0.01 && Math.abs(last.x + last.width - want.right) < 0.01;
      })
      .toBe(true);
    const settled = await rects();
    const layouts = (await video(page, 'video_set_layout')).length;
    await page.getByTestId('grid-area').evaluate((e) => ((e as HTMLElement).style.transform = 'translate(0.3px, 0.3px)'));
    await expect.poll(async () => (await video(page, 'video_set_layout')).length).toBeGreaterThan(layouts);
    await drawn(page);
    expect(await rects()).toBe(settled);

    // every rectangle sent was finite
    for (const c of await calls(page)) {
      const r = (c.args?.rect ?? c.args?.view_rect) as R | undefined;
      if (r) expect([r.x, r.y, r.width, r.height].every(Number.isFinite)).toBe(true);
    }

    await page.getByRole('button', { name: 'Leave' }).click();
    await expect.poll(async () => (await video(page, 'video_detach')).length).toBe(1);
    await page.close();
  });

  it('reports a wall that moved by itself, notes it from the third tick and puts it back', async () => {
    const page = await open({ native: true });
    const warnings: string[] = [];
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
    await expect.poll(async () => (await video(page, 'video_set_layout')).length).toBeGreaterThan(0);
    await setScript(page, { drift: [2, -1.5], fixups: 3, lastFixup: [1.5, -2] });
    await expect.poll(() => page.getByTestId('note').textContent()).toBe('wall off by 2.0px, -1.5px');
    expect(warnings.filter((w) => w.startsWith("[compositor] il muro si e' spostato da solo (R-10 bis)"))).toHaveLength(1);
    expect(warnings.find((w) => w.startsWith('[compositor] il muro'))!.split('\n')[1]).toMatch(/^ {2}muro VERO {4}x /);
    // the put-backs and their report reach the page on their own, after the note
    await expect.poll(async () => (await video(page, 'video_set_rect')).length).toBeGreaterThanOrEqual(3);
    await expect.poll(() => page.getByTestId('hint').textContent()).toBe('wall put back 3x, last 1.5px, -2.0px');
    await setScript(page, { drift: [0, 0] });
    await expect.poll(() => page.getByTestId('note').textContent()).toBe('');
    await page.close();
  });

  it('passes on only the navigator events valid for the lease, and sends nothing for another lease', async () => {
    const page = await open({ native: true });
    await page.getByRole('button', { name: 'Navigator' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __wallLog: unknown[] }).__wallLog.length)).toBe(1);
    const lease = '18446744073709551615';
    const channel = (await video(page, 'video_set_reframe_navigator'))[0].args.channel as string;
    const ev = { schema_version: 1, lease, context_id: 1, bind_revision: 2, event_seq: 1, receipt: '7', generation: 'g', reason: null, type: 'navigator.available', available: true, precision: 'canonical_frame', rendered_revision: 2 };
    await page.evaluate(
      ([ch, evs]) => (evs as object[]).forEach((e) => (window as unknown as { __fake: { send(c: string, m: unknown): void } }).__fake.send(ch as string, e)),
      [channel, [ev, { ...ev, rendered_revision: 1 }, { ...ev, lease: '5' }]],
    );
    const logged = await page.evaluate(() => (window as unknown as { __wallLog: unknown[] }).__wallLog);
    expect(logged).toEqual([{ acquired: lease }, { navigator: ev }]);
    const before = (await video(page, 'video_set_reframe_navigator')).length;
    const refused = await page.evaluate(() =>
      (window as unknown as { __wallNavigator: { send(r: object): Promise<unknown> } }).__wallNavigator.send({ schema_version: 1, lease: '5', context_id: 1, revision: 1, op: 'close' }),
    );
    expect(refused).toBeUndefined();
    expect((await video(page, 'video_set_reframe_navigator')).length).toBe(before);
    await page.close();
  });

  it('takes down a wall that comes up after the page left, and lets slow statistics reads neither pile up nor log', async () => {
    const page = await open({ native: true, video: { attachDelayMs: 600 } });
    const noise: string[] = [];
    page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && !m.text().startsWith('Failed to load resource') && noise.push(m.text()));
    await expect.poll(async () => (await video(page, 'video_attach')).length).toBe(1);
    await page.getByRole('button', { name: 'Leave' }).click();
    await expect.poll(async () => (await video(page, 'video_detach')).length).toBe(1);
    expect(await video(page, 'video_set_layout')).toHaveLength(0);
    await page.getByRole('button', { name: 'Back' }).click();
    await setScript(page, { attachDelayMs: 0, statsDelayMs: 1_000 });
    await expect.poll(() => page.getByTestId('mode').textContent()).toBe('native');
    const before = (await video(page, 'video_stats')).length;
    const statsAt = async () => (await video(page, 'video_stats')).slice(before).map((c) => c.t);
    await until(async () => (await statsAt()).length >= 4);
    // one read a second at most while each takes a second, not one every 300 ms: no four reads
    // within 2.1 s of the page's clock
    const at = await statsAt();
    for (let i = 0; i + 3 < at.length; i++) expect(at[i + 3] - at[i]).toBeGreaterThan(2_100);
    expect(noise).toEqual([]);
    await page.close();
  });

  it('plays the cameras in the page after three failed attaches', async () => {
    serveClips(6);
    const page = await open({ native: true, video: { attachFail: 3 } });
    await expect.poll(() => page.getByTestId('mode').textContent()).toBe('html');
    const times = (await video(page, 'video_attach')).map((c) => c.t);
    expect(times).toHaveLength(3);
    expect(times[1] - times[0]).toBeGreaterThanOrEqual(240);
    expect(times[2] - times[1]).toBeGreaterThanOrEqual(990);
    await expect.poll(() => page.locator('video[src]').count()).toBeGreaterThan(0);
    await page.close();
  });

  it('shows a reframe on the program view that agrees with the wall’s mapping', async () => {
    serveClips(3);
    const fixture = { layout: 'stack', reframe: { cameras: { camA: { scale: 150, x: 40, y: 0, rotation: 7.5 } } } };
    const html = await open({ fixture, query: '?cams=3' });
    await expect.poll(() => html.locator('video[data-reframed="true"]').count()).toBeGreaterThan(0);
    await expect.poll(() => html.evaluate(() => (document.querySelector('video[data-visible="1"]') as HTMLVideoElement | null)?.readyState ?? 0)).toBeGreaterThanOrEqual(2);
    const style = await html.locator('video[data-visible="1"]').evaluate((v) => getComputedStyle(v).transform);
    expect(style).not.toBe('none');
    await html.screenshot({ path: join(SHOTS, 'wall-reframe-html.png') });
    const native = await open({ native: true, fixture, query: '?cams=3' });
    await expect.poll(async () => (await lastLayout(native))?.cells[0]?.role).toBe('program');
    await expect.poll(async () => (await video(native, 'video_set_reframe')).length).toBeGreaterThan(0);
    await drawn(native);
    await native.screenshot({ path: join(SHOTS, 'wall-reframe-overlay.png') });
    await html.close();
    await native.close();
  });
});

describe('fallback grid in the page', () => {
  it('lays 7 cameras out 3 × 3 with their colours and keys', async () => {
    serveClips(7);
    const page = await open({ query: '?cams=7', viewport: { width: 1600, height: 900 } });
    await expect.poll(() => page.getByTestId('mode').textContent()).toBe('html');
    const cols = await page.locator('.cam-grid-cells').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    expect(cols).toBe(3);
    expect(await page.locator('[data-cell]').count()).toBe(7);
    await expect.poll(() => page.evaluate(() => [...document.querySelectorAll('video[data-visible="1"]')].filter((v) => (v as HTMLVideoElement).readyState >= 2).length)).toBe(7);
    await drawn(page);
    await page.screenshot({ path: join(SHOTS, 'wall-mosaic-7.png') });
    await page.close();
  });

  it('plays 9 of 12 cameras live and spends at most two big seeks a pass', async () => {
    serveClips(12);
    const page = await open({ query: '?cams=12' });
    // play() rejections and the like must not reach the console
    const noise: string[] = [];
    page.on('pageerror', (e) => noise.push(e.message));
    page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && noise.push(m.text()));
    await expect.poll(() => page.locator('[data-live="live"]').count()).toBe(9);
    expect(await page.locator('[data-live="thumb"]').count()).toBe(3);
    await expect.poll(() => page.evaluate(() => [...document.querySelectorAll('[data-live="live"] video[data-visible="1"]')].filter((v) => (v as HTMLVideoElement).readyState >= 2).length), { timeout: 15_000 }).toBe(9);
    await page.getByRole('button', { name: 'Play' }).click();
    await playedOn(page, 0.5);
    // a jump of the transport: the nine cameras need big seeks, two per pass
    const bigSeeks = () =>
      page.evaluate(() => {
        const m = new Map<number, number>();
        for (const s of (window as unknown as { __seeks: { pass: number; big: boolean; visible: boolean }[] }).__seeks) if (s.big && s.visible) m.set(s.pass, (m.get(s.pass) ?? 0) + 1);
        return [...m.values()];
      });
    const before = (await bigSeeks()).reduce((a, b) => a + b, 0);
    await page.evaluate(() => (window as unknown as { __wall: { seek(s: number): Promise<void> } }).__wall.seek(6));
    // every live camera has made its big seek (however long the passes take on a busy machine)
    await expect.poll(async () => (await bigSeeks()).reduce((a, b) => a + b, 0) - before).toBeGreaterThanOrEqual(9);
    const perPass = await bigSeeks();
    expect(Math.max(...perPass)).toBe(2);
    const stats = await page.evaluate(() => (window as unknown as { __quarnVideoStats: { snapshot(): { seeksPerHour: number } } }).__quarnVideoStats.snapshot());
    expect(stats.seeksPerHour).toBeGreaterThan(0);
    expect(noise).toEqual([]);
    await page.close();
  });

  it('keeps live cameras within 0.1 s of the clock and arms the next clip before the switch', async () => {
    serveClips(3);
    const page = await open({ query: '?cams=3' });
    await expect.poll(() => page.evaluate(() => [...document.querySelectorAll('video[data-visible="1"]')].filter((v) => (v as HTMLVideoElement).readyState >= 2).length), { timeout: 15_000 }).toBe(3);
    await page.evaluate(() => (window as unknown as { __wall: { seek(s: number): Promise<void> } }).__wall.seek(4));
    await page.getByRole('button', { name: 'Play' }).click();
    // every camera shows its first clip, whose source time is the session time until 7.5 s
    const worst = () =>
      page.evaluate(() => {
        const t = (window as unknown as { __wall: { now(): number } }).__wall.now();
        const v = [...document.querySelectorAll('[data-live="live"] video[data-visible="1"]')].map((e) => (e as HTMLVideoElement).currentTime);
        return Math.max(...v.map((c) => Math.abs(c - t)));
      });
    await expect.poll(worst).toBeLessThan(0.1);
    await playedOn(page, 0.5);
    await expect.poll(worst).toBeLessThan(0.1);
    // the hidden element waits at the next clip's start plus the 0.5 s overlap
    const armed = () =>
      page.locator('[data-cell="grid:camA"] video[data-slot="1"]').evaluate((v) => ({
        src: v.getAttribute('src') ?? '',
        t: (v as HTMLVideoElement).currentTime,
        now: (window as unknown as { __wall: { now(): number } }).__wall.now(),
      }));
    await expect.poll(async () => (await armed()).src).toContain('/A002.webm');
    // the session time is read with the armed element, not after the test's own reads took their time
    let seen = { src: '', t: 0, now: 0 };
    await expect.poll(async () => (seen = await armed()).t).toBeCloseTo(0.5, 2);
    expect(seen.src).toContain('/A002.webm');
    expect(seen.now).toBeLessThan(8);
    // after the switch the element of the old clip is emptied
    await expect.poll(() => page.locator('[data-cell="grid:camA"] video[data-slot="0"]').getAttribute('src')).toBeNull();
    expect(await page.locator('[data-cell="grid:camA"] video[data-slot="1"]').getAttribute('data-visible')).toBe('1');
    await page.close();
  });

  it('names each camera’s file kind, marks one that needs native decoding and shows loading on a slow source', async () => {
    serveClips(3, { 'A001.webm': { kind: 'native', playable: true }, 'B001.webm': { kind: 'native', playable: false }, 'C001.webm': { kind: 'generated-stale' } });
    // a tenth of the clips' bit rate: the element keeps waiting for data (at 40 kB/s it could play
    // within a second, and a busy machine's poll missed the note in between)
    api.state.cutsVideo.throttle = 4_000;
    const page = await open({ query: '?cams=3' });
    await expect.poll(() => page.locator('[data-cell="grid:camA"] .cam-kind').textContent()).toBe('N');
    expect(await page.locator('[data-cell="grid:camC"] .cam-kind').getAttribute('title')).toBe('Playing an older 360p proxy. Generate proxies to get the 540p one.');
    await expect.poll(() => page.locator('[data-cell="grid:camB"]').getByText('needs native decoding').count()).toBe(1);
    expect(await page.locator('[data-cell="grid:camB"] video').count()).toBe(0);
    await expect.poll(() => page.locator('[data-cell="grid:camA"]').getByText('loading…').count()).toBe(1);
    api.state.cutsVideo.throttle = 0;
    expect(api.state.log.some((r) => r.method === 'HEAD' && r.path.endsWith('/A001.webm'))).toBe(true);
    await page.close();
  });
});
