// The Sync timeline of a 2-hour set in headless Chromium (the built bundle against the stand-in
// backend): frame intervals while the view scrolls and while Ctrl + wheel zooms, and the long
// tasks (over 50 ms) the page reports meanwhile. Six cameras of 40 clips, three recorders.
//
//   (cd ui && ../.venv/node/bin/npm run build) && .venv/node/bin/node bench/ui/bench_timeline.mjs [frames]
import { mkdtempSync, rmSync } from 'node:fs';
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
const tmp = mkdtempSync(join(tmpdir(), 'ruxo-tl-'));
await require('esbuild').build({ entryPoints: [join(ui, 'src/tour/chapters.ts')], bundle: true, format: 'esm', outfile: join(tmp, 'chapters.mjs'), logLevel: 'error' });
const { CHAPTERS } = await import(pathToFileURL(join(tmp, 'chapters.mjs')).href);
rmSync(tmp, { recursive: true, force: true });
const seen = CHAPTERS.map((c) => c.id);

const P = 'Long Night';
const cams = Array.from({ length: 6 }, (_, c) => ({ device_id: `cam-${c}`, name: `Camera ${c + 1}`, order: c + 1, clip_count: 40, frame_rate: 25 }));
const results = [];
for (const cam of cams) for (let i = 0; i < 40; i++) {
  const off = i * 180 + (cam.order * 7) % 60;
  results.push({ clip_id: `${cam.device_id}/C${i}.MP4`, device_id: cam.device_id, clip_name: `C${i}.MP4`, offset_seconds: off, offset_frames: off * 25, status: i % 9 === 4 ? 'pending_review' : 'auto_accepted', duration_seconds: 170, standard_score: 7 });
}
const recs = ['dj', 'room1', 'room2'];
const peaks = {};
for (const r of recs) for (let i = 0; i < 4; i++) {
  results.push({ clip_id: `${r}/R${i}.wav`, device_id: r, clip_name: `R${i}.wav`, offset_seconds: i * 1_800, offset_frames: i * 45_000, status: 'auto_accepted', duration_seconds: 1_800, standard_score: 9 });
  peaks[`${r}/R${i}.wav`] = { seconds: 1_800, mode: 'ready' };
}
const doc = {
  name: P, project_path: `/Volumes/Show/${P}`, project_instance: { project_id: 'id', qn_path: `/Volumes/Show/${P}/${P}.qn`, volume_uuid: 'U' },
  timeline_fps: 25, cameras: cams,
  audio_sources: recs.map((r) => ({ device_id: r, name: r, sample_rate: 48_000, channels: 2, clip_count: 4 })),
  session_source_device: 'dj', tracks: [], sources: [], notices: [],
  sync_data: { synced: true, corvane_results: results, corvane_master: 'dj', offsets: {} },
  pipeline_status: { sync: 'completed' },
};

const pages = pageServer(join(ui, 'dist'));
const pagePort = await listen(pages);
const api = apiServer({ allowedOrigins: [`http://127.0.0.1:${pagePort}`] });
const apiBase = `http://127.0.0.1:${await listen(api.server)}`;
api.state.projects = [{ name: P, cameras: 6, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: doc.project_instance.qn_path, cover: false, last_opened: 1 }];
api.state.documents = { [P]: doc };
api.state.openJobs = { [P]: { state: 'done', result: { name: P } } };
api.state.sync[P] = { durations: { dj: 7_200, room1: 7_200, room2: 7_200 }, clips: {}, positions: {}, status: { state: 'done', run_id: 'r', results }, peaks, stopwatch: { cameras: [] } };

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: ['--no-sandbox', '--disable-dev-shm-usage'] });
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 2 });
  await page.addInitScript(([b, k]) => Object.assign(window, { __QUARN_API_BASE__: b, __QUARN_API_KEY__: k }), [apiBase, api.key]);
  await page.addInitScript((ids) => localStorage.setItem('quarn.tour.v1', JSON.stringify({ seen: ids })), seen);
  await page.goto(`http://127.0.0.1:${pagePort}/`);
  await page.getByRole('button', { name: /Long Night/ }).click();
  await page.getByRole('tab', { name: /^Sync/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.wave-tiles[data-peaks="ready"]').length >= 6, null, { timeout: 60_000 });
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ entryTypes: ['longtask'] });
  });
  const measure = (what) =>
    page.evaluate(
      ([n, what]) =>
        new Promise((done) => {
          const view = document.querySelector('.tl-view');
          const box = view.getBoundingClientRect();
          const times = [];
          let i = 0;
          const step = (t) => {
            times.push(t);
            if (what === 'scroll') view.scrollLeft += 37;
            else view.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 80 < 40 ? -12 : 12, ctrlKey: true, clientX: box.x + box.width / 2, clientY: box.y + 50, bubbles: true, cancelable: true }));
            if (++i < n) requestAnimationFrame(step);
            else done(times.slice(1).map((x, k) => x - times[k]));
          };
          requestAnimationFrame(step);
        }),
      [frames, what],
    );
  for (const what of ['zoom', 'scroll']) {
    const d = (await measure(what)).sort((a, b) => a - b);
    const p = (q) => d[Math.min(d.length - 1, Math.floor(q * d.length))];
    console.log(`${what.padEnd(6)} ${d.length} frames: median ${p(0.5).toFixed(1)} ms, p95 ${p(0.95).toFixed(1)} ms, max ${d.at(-1).toFixed(1)} ms`);
  }
  const long = await page.evaluate(() => window.__long);
  console.log(`long tasks over 50 ms: ${long.length}${long.length ? ` (longest ${Math.max(...long).toFixed(0)} ms)` : ''}`);
} finally {
  await browser.close();
  await api.close();
  pages.closeAllConnections();
  pages.close();
}
