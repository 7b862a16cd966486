// The Cuts timeline of a 2-hour set with 2,000 cuts in headless Chromium (the built bundle
// against the stand-in backend, pixel ratio 2): frame intervals while the wheel zooms the
// timeline in and out and while Shift + wheel pans it, and while the transport plays. Beside it,
// in the same run, a bare page that only draws 2,000 blocks on a canvas of the same size every
// frame; the ratio is the bare page's p95 over the timeline's. Each line also gives the main
// thread's busy time per frame (Chromium's task duration over the run), which a loaded machine
// stretches less than the frame intervals.
//
//   (cd ui && ../.venv/node/bin/npm run build) && .venv/node/bin/node bench/ui/bench_cuts_timeline.mjs [frames]
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = join(import.meta.dirname, '..', '..', 'ui');
const require = createRequire(join(ui, 'package.json'));
const { chromium } = require('playwright-core');
const { apiServer, listen, pageServer } = await import(pathToFileURL(join(ui, 'test/standin/server.mjs')).href);
const frames = Number(process.argv[2] ?? 240);

// every tour chapter counts as seen, so the tutorial stays away
const tmp = mkdtempSync(join(tmpdir(), 'ruxo-cuts-'));
await require('esbuild').build({ entryPoints: [join(ui, 'src/tour/chapters.ts')], bundle: true, format: 'esm', outfile: join(tmp, 'chapters.mjs'), logLevel: 'error' });
const { CHAPTERS } = await import(pathToFileURL(join(tmp, 'chapters.mjs')).href);
rmSync(tmp, { recursive: true, force: true });
const seen = CHAPTERS.map((c) => c.id);

const P = 'Long Night';
const SET = 7_200;
const CUTS = 2_000;
const cams = Array.from({ length: 6 }, (_, c) => ({ device_id: `cam-${c}`, name: `Camera ${c + 1}`, order: c + 1 }));
const results = cams.map((c) => ({ clip_id: `${c.device_id}/C.MP4`, device_id: c.device_id, clip_name: 'C.MP4', offset_seconds: 0, duration_seconds: SET, status: 'auto_accepted', resolution: '3840x2160' }));
const peaks = {};
for (let i = 0; i < 4; i++) {
  results.push({ clip_id: `dj/R${i}.wav`, device_id: 'dj', clip_name: `R${i}.wav`, offset_seconds: i * 1_800, duration_seconds: 1_800, status: 'auto_accepted' });
  peaks[`dj/R${i}.wav`] = { seconds: 1_800, mode: 'ready' };
}
const doc = {
  name: P, project_path: `/Volumes/Show/${P}`, timeline_fps: 25, session_duration_sec: SET, cameras: cams,
  audio_sources: [{ device_id: 'dj', name: 'DJ' }], tracks: [], sources: [], notices: [],
  sync_data: { synced: true, corvane_results: results, corvane_master: 'dj' },
  pipeline_status: { sync: 'completed' },
};
const cuts = Array.from({ length: CUTS }, (_, i) => ({
  t_start_sec: Math.round(((i * SET) / CUTS) * 100) / 100,
  device_id: cams[(i * 7) % cams.length].device_id,
  zoom: i % 3 ? null : { dir: i % 2 ? 'in' : 'out', amount: 20, source: 'auto' },
  user_touched: i % 11 === 0,
}));
const beats = [];
for (let t = 0.25; t < SET; t += 0.5) beats.push(t);
const bars = beats.filter((_, i) => i % 4 === 0);

const pages = pageServer(join(ui, 'dist'));
const pagePort = await listen(pages);
const api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
const apiBase = `http://127.0.0.1:${await listen(api.server)}`;
api.state.projects = [{ name: P, cameras: 6, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
api.state.documents = { [P]: doc };
api.state.openJobs = { [P]: { state: 'done', result: { name: P } } };
api.state.cuts[P] = { doc: { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', zoom_enabled: true, zoom_max: 30, cuts }] }, put: [], grid: { beats, bars, drops: [1_800.25, 3_600.25, 5_400.25] }, luts: [] };
api.state.sync[P] = { peaks };
api.state.audio[P] = { mix: { channels: {} }, timeline: { sample_rate: 48_000, lanes: [] } };

// the peer: a canvas of the timeline's size drawing the same 2,000 blocks every frame
const bare = createServer((_, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' }).end(`<!doctype html><body style="margin:0;background:#111">
<canvas id="c" style="width:1412px;height:96px"></canvas><script>
const c = document.getElementById('c'); c.width = 2824; c.height = 192;
const ctx = c.getContext('2d'); ctx.scale(2, 2);
const starts = ${JSON.stringify(cuts.map((x) => x.t_start_sec))};
const colours = ['#4f8cff', '#f06f5a', '#3fbf8f', '#c08cff', '#f3b23c', '#55c7d9'];
let spp = ${SET} / 1412, start = 0, i = 0;
window.drawFrame = () => {
  spp *= i++ % 80 < 40 ? 0.96 : 1 / 0.96;
  ctx.clearRect(0, 0, 1412, 96);
  for (let k = 0; k < starts.length; k++) {
    const a = (starts[k] - start) / spp, b = ((k + 1 < starts.length ? starts[k + 1] : ${SET}) - start) / spp;
    if (b < 0 || a > 1412) continue;
    ctx.fillStyle = colours[k % 6];
    ctx.fillRect(Math.max(0, a), 18, Math.max(1, Math.min(1412, b) - Math.max(0, a) - 1), 72);
  }
};
</script>`);
});
const barePort = await listen(bare);

/** rAF intervals over `n` frames, `act(i)` run at the start of each. */
const intervals = (page, n, what) =>
  page.evaluate(
    ([n, what]) =>
      new Promise((done) => {
        const canvas = document.querySelector('.cuts-canvas');
        const box = canvas?.getBoundingClientRect();
        const times = [];
        let i = 0;
        const step = (t) => {
          times.push(t);
          if (what === 'bare') window.drawFrame();
          else if (what === 'zoom' || what === 'pan') {
            const zoom = what === 'zoom';
            canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: zoom ? (i % 80 < 40 ? -12 : 12) : i % 120 < 60 ? 40 : -40, shiftKey: !zoom, clientX: box.x + box.width / 2, clientY: box.y + 40, bubbles: true, cancelable: true }));
          }
          if (++i < n) requestAnimationFrame(step);
          else done(times.slice(1).map((x, k) => x - times[k]));
        };
        requestAnimationFrame(step);
      }),
    [n, what],
  );

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0;
}

/** Runs the frames and prints the intervals and the busy time per frame; returns the p95. */
async function run(page, what) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await taskSeconds(cdp);
  const d = await intervals(page, frames, what);
  const busy = ((await taskSeconds(cdp)) - before) * 1000 / frames;
  d.sort((a, b) => a - b);
  const p = (q) => d[Math.min(d.length - 1, Math.floor(q * d.length))];
  console.log(`${what.padEnd(6)} ${d.length} frames: median ${p(0.5).toFixed(1)} ms, p95 ${p(0.95).toFixed(1)} ms, max ${d.at(-1).toFixed(1)} ms; busy ${busy.toFixed(2)} ms a frame`);
  return p(0.95);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: ['--no-sandbox', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'] });
try {
  const peer = await browser.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 2 });
  await peer.goto(`http://127.0.0.1:${barePort}/`);
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 2 });
  await page.addInitScript(([b, k]) => Object.assign(window, { __QUARN_API_BASE__: b, __QUARN_API_KEY__: k }), [apiBase, api.key]);
  await page.addInitScript((ids) => localStorage.setItem('quarn.tour.v1', JSON.stringify({ seen: ids })), seen);
  await page.goto(`http://127.0.0.1:${pagePort}/`);
  await page.getByRole('button', { name: /Long Night/ }).click();
  await page.getByRole('tab', { name: /^Cuts/ }).click();
  await page.locator('.cuts-wave[data-peaks="ready"]').waitFor({ timeout: 60_000 });
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ entryTypes: ['longtask'] });
  });
  const bareP95 = await run(peer, 'bare');
  for (const what of ['zoom', 'pan']) {
    const p95 = await run(page, what);
    console.log(`       ratio (bare p95 / ${what} p95): ${(bareP95 / p95).toFixed(2)}`);
  }
  // playing: the playhead follows the transport over the whole set
  await page.mouse.click(10, 10);
  await page.keyboard.press(' ');
  const p95 = await run(page, 'play');
  console.log(`       ratio (bare p95 / play p95): ${(bareP95 / p95).toFixed(2)}`);
  const long = await page.evaluate(() => window.__long);
  console.log(`long tasks over 50 ms: ${long.length}${long.length ? ` (longest ${Math.max(...long).toFixed(0)} ms)` : ''}`);
} finally {
  await browser.close();
  await api.close();
  bare.close();
  pages.closeAllConnections();
  pages.close();
}
