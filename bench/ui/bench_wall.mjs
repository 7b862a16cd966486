// The fallback camera grid in headless Chromium: nine live cameras kept in step with the
// transport (rate nudges, budgeted seeks, a transport jump every 2 s) beside the same nine clips
// playing in bare video elements on a plain page, side by side in one run. Reports frame
// intervals (p50, p95) and the long tasks (over 50 ms) each page saw; the ratio is the bare
// page's p95 over the grid's.
//
//   .venv/node/bin/node bench/ui/bench_wall.mjs [seconds]      (NO_SEEKS=1: steady playback without the jumps)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = join(import.meta.dirname, '..', '..', 'ui');
const require = createRequire(join(ui, 'package.json'));
const { chromium } = require('playwright-core');
const { build } = require('vite');
const { apiServer, listen, pageServer } = await import(pathToFileURL(join(ui, 'test/standin/server.mjs')).href);
const seconds = Number(process.argv[2] ?? 8);

const clips = mkdtempSync(join(tmpdir(), 'wall-bench-'));
for (const [src, name] of [['testsrc', 'a.webm'], ['testsrc2', 'b.webm'], ['rgbtestsrc', 'c.webm']]) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${src}=size=320x180:rate=25`, '-t', '16', '-c:v', 'libvpx-vp9', '-g', '25', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '300k', join(clips, name)], { timeout: 60_000, stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 20 });
}
process.env.NODE_ENV = 'production';
await build({ configFile: join(ui, 'test', 'wall', 'vite.config.ts'), mode: 'production', logLevel: 'error' });

const pages = pageServer(join(ui, 'dist-wall'));
const pagePort = await listen(pages);
const api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
const apiBase = `http://127.0.0.1:${await listen(api.server)}`;
const files = {};
for (let i = 0; i < 9; i++) {
  const L = String.fromCharCode(65 + i);
  const f = join(clips, ['a.webm', 'b.webm', 'c.webm'][i % 3]);
  files[`cam${L}/${L}001.webm`] = f;
  files[`cam${L}/${L}002.webm`] = f;
}
api.state.cutsVideo.files = files;
const fixture = {
  cameras: Array.from({ length: 9 }, (_, i) => {
    const L = String.fromCharCode(65 + i);
    return { deviceId: `cam${L}`, name: `CAM_${L}`, clips: [{ name: `${L}001.webm`, startSec: 0, sourceInSec: 0, durationSec: 16 }] };
  }),
  cuts: [{ t_start_sec: 0, device_id: 'camA' }],
  endSec: 16,
};
const bare = createServer((_, res) => {
  const videos = fixture.cameras.map((c) => `<video muted autoplay playsinline style="width:32%" src="${apiBase}/api/projects/P/cuts/video/${c.deviceId}/${c.clips[0].name}?quarn_key=${api.key}"></video>`).join('');
  res.writeHead(200, { 'Content-Type': 'text/html' }).end(`<!doctype html><body style="margin:0;background:#111">${videos}</body>`);
});
const barePort = await listen(bare);

async function measure(browser, url, init, drive) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  if (init) await page.addInitScript(init.fn, init.arg);
  await page.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(url);
  await page.waitForFunction(() => [...document.querySelectorAll('video')].filter((v) => v.readyState >= 2).length >= 9, null, { timeout: 20_000 });
  await drive?.(page, 'start');
  const result = await page.evaluate(async (ms) => {
    window.__long.length = 0;
    const gaps = [];
    let last = performance.now();
    const end = last + ms;
    await new Promise((done) => {
      const f = (t) => {
        gaps.push(t - last);
        last = t;
        if (t < end) requestAnimationFrame(f);
        else done();
      };
      requestAnimationFrame(f);
    });
    gaps.sort((a, b) => a - b);
    const q = (p) => gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))];
    return { frames: gaps.length, p50: q(0.5), p95: q(0.95), long: window.__long.slice() };
  }, seconds * 1000);
  await page.close();
  return result;
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: ['--no-sandbox', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'] });
try {
  let timer;
  const grid = await measure(
    browser,
    `http://127.0.0.1:${pagePort}/`,
    { fn: ([b, k, f]) => Object.assign(window, { __QUARN_API_BASE__: b, __QUARN_API_KEY__: k, __WALL_FIXTURE__: f }), arg: [apiBase, api.key, fixture] },
    async (page) => {
      await page.getByRole('button', { name: 'Play' }).click();
      let to = 2;
      if (!process.env.NO_SEEKS) timer = setInterval(() => void page.evaluate((s) => window.__wall.seek(s), (to = (to + 5) % 12)).catch(() => {}), 2_000);
    },
  );
  clearInterval(timer);
  const plain = await measure(browser, `http://127.0.0.1:${barePort}/`);
  const row = (name, r) => `${name.padEnd(22)} frames ${String(r.frames).padStart(4)}  p50 ${r.p50.toFixed(1)} ms  p95 ${r.p95.toFixed(1)} ms  long tasks ${r.long.length} (max ${r.long.length ? Math.max(...r.long).toFixed(0) : 0} ms)`;
  console.log(row(process.env.NO_SEEKS ? 'grid, 9 live' : 'grid, 9 live + seeks', grid));
  console.log(row('bare, 9 videos', plain));
  console.log(`p95 frame interval ratio (bare / grid): ${(plain.p95 / grid.p95).toFixed(2)}`);
} finally {
  await browser.close();
  await api.close();
  pages.close();
  bare.close();
  rmSync(clips, { recursive: true, force: true });
}
