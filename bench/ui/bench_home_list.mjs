// Home's recent list over 520 projects: the list as Home renders it (only the rows near the
// view) against a peer rendering every row with the same markup and styles, side by side on
// one page in headless Chromium. Each step (520 projects arriving, the 20 offline ones shown,
// a refresh after a removal) is one task: React's commit and the layout it forces. Reports
// the median of the runs per step and the ratio peer / ours.
//
//   .venv/node/bin/node bench/ui/bench_home_list.mjs [runs]
import { join } from 'node:path';
import { buildPage, requireUi } from './pageBuild.mjs';

const { chromium } = requireUi('playwright-core');
const runs = Number(process.argv[2] ?? 9);

const { script, css } = await buildPage(join(import.meta.dirname, 'home_list_page.tsx'));

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: ['--no-sandbox', '--disable-dev-shm-usage'] });
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.route('http://bench.invalid/**', (route) => {
  const url = route.request().url();
  if (url.endsWith('/bench.js')) return route.fulfill({ contentType: 'text/javascript', body: script });
  if (url.endsWith('/bench.css')) return route.fulfill({ contentType: 'text/css', body: css });
  return route.fulfill({ contentType: 'text/html', body: '<!doctype html><link rel="stylesheet" href="/bench.css"><body></body><script src="/bench.js"></script>' });
});
await page.goto('http://bench.invalid/');
await page.waitForFunction(() => window.benchReady === true);

const times = { mount: { ours: [], peer: [] }, offline: { ours: [], peer: [] }, refresh: { ours: [], peer: [] } };
for (let r = 0; r < runs; r++) {
  // alternate which goes first, so that neither always meets a warmer page
  const order = r % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours'];
  for (const step of ['mount', 'offline', 'refresh']) {
    for (const which of order) times[step][which].push(await page.evaluate(([s, w]) => window.bench[s](w), [step, which]));
    // let the page settle (and ours measure its rows) between steps
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  }
  if (r === runs - 1) break;
  await page.evaluate(() => window.bench.reset());
}
const rows = await page.evaluate(() => [document.querySelectorAll('#ours .recent-row').length, document.querySelectorAll('#peer .recent-row').length]);
await browser.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`520 projects, ${runs} runs, median task (commit + layout); rows in the page after the last step: ours ${rows[0]}, peer ${rows[1]}`);
for (const [step, t] of Object.entries(times)) {
  const o = median(t.ours);
  const p = median(t.peer);
  console.log(`  ${step.padEnd(8)} ours ${o.toFixed(1).padStart(6)} ms   peer ${p.toFixed(1).padStart(6)} ms   peer / ours ${(p / Math.max(o, 1e-3)).toFixed(1)}`);
}
