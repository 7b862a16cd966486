// React commits per second while the transport plays: the mini player's pill (the clock reaches
// React only when the shown second changes) against a peer that puts the clock's position in
// React state on every animation frame, side by side on one page in headless Chromium. Commits
// are counted per root through React's developer-tools hook.
//
//   .venv/node/bin/node bench/ui/bench_commits.mjs [seconds]
import { join } from 'node:path';
import { buildPage, requireUi } from './pageBuild.mjs';

const { chromium } = requireUi('playwright-core');
const seconds = Number(process.argv[2] ?? 5);

const { script } = await buildPage(join(import.meta.dirname, 'commits_page.tsx'));

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: ['--no-sandbox', '--disable-dev-shm-usage'] });
const page = await browser.newPage();
await page.addInitScript(() => {
  const commits = new Map();
  window.__benchCommits = commits;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberRoot: (_id, root) => {
      const key = root.containerInfo.id;
      commits.set(key, (commits.get(key) ?? 0) + 1);
    },
    onPostCommitFiberRoot: () => {},
    onCommitFiberUnmount: () => {},
  };
});
// a real navigation, so the init script (the hook) is there before React loads
await page.route('http://bench.invalid/**', (route) =>
  route.request().url().endsWith('/bench.js')
    ? route.fulfill({ contentType: 'text/javascript', body: script })
    : route.fulfill({ contentType: 'text/html', body: '<!doctype html><div id="ours"></div><div id="peer"></div><script src="/bench.js"></script>' }),
);
await page.goto('http://bench.invalid/');
await page.evaluate(() => window.benchReady);
const before = await page.evaluate(() => Object.fromEntries(window.__benchCommits));
const t0 = Date.now();
await page.evaluate(() => window.benchPlay());
await page.waitForTimeout(seconds * 1000);
const after = await page.evaluate(() => ({ commits: Object.fromEntries(window.__benchCommits), frames: window.benchFrames }));
const elapsed = (Date.now() - t0) / 1000;
await browser.close();

const rate = (id) => ((after.commits[id] ?? 0) - (before[id] ?? 0)) / elapsed;
const ours = rate('ours');
const peer = rate('peer');
console.log(`playing for ${elapsed.toFixed(1)} s, ${(after.frames / elapsed).toFixed(1)} animation frames/s`);
console.log(`  mini player pill: ${ours.toFixed(2)} React commits/s`);
console.log(`  per-frame state:  ${peer.toFixed(2)} React commits/s`);
console.log(`  ratio peer / ours: ${(peer / Math.max(ours, 1e-9)).toFixed(1)}`);
