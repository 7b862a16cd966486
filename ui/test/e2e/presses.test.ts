// Presses in either engine are a user's: a double click is one even when the page takes long
// over its first press (as a loaded machine makes it), and a click lands on its element even when
// the page moves the element as the mouse comes (another takes its place), or does nothing else.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { staticPages, type Page, type StaticPages } from './harness';

// #slow takes `slow` ms over each press; #shy moves away the first time the mouse comes, and
// #decoy takes its place
const PAGE = `<!doctype html><html><body style="margin:0">
<button id="slow" style="position:absolute;left:40px;top:40px;width:160px;height:48px">Slow</button>
<button id="decoy" style="position:absolute;left:40px;top:140px;width:160px;height:48px;display:none">Decoy</button>
<button id="shy" style="position:absolute;left:40px;top:140px;width:160px;height:48px">Shy</button>
<script>
window.slow = 0;
window.seen = [];
for (const t of ['mousedown', 'click', 'dblclick'])
  addEventListener(t, (e) => seen.push(t + ' ' + e.target.id + ' ' + e.detail));
document.getElementById('slow').addEventListener('mousedown', () => { const end = performance.now() + slow; while (performance.now() < end); });
const shy = document.getElementById('shy');
shy.addEventListener('pointerenter', () => {
  if (shy.dataset.moved) return;
  shy.dataset.moved = '1';
  shy.style.top = '240px';
  document.getElementById('decoy').style.display = 'block';
});
</script></body></html>`;

let dir: string;
let pages: StaticPages<Page>;
let page: Page;
beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ruxo-presses-'));
  writeFileSync(join(dir, 'index.html'), PAGE);
  pages = await staticPages(dir, { engines: 'both' });
  page = await pages.newPage({ viewport: { width: 800, height: 600 } });
});
afterAll(async () => {
  await pages?.close();
  rmSync(dir, { recursive: true, force: true });
});

const seen = () => page.evaluate(() => (window as unknown as { seen: string[] }).seen.splice(0));

describe('presses', () => {
  it.each([0, 700])('a double click is one when the page takes %i ms over each press', async (slow) => {
    await page.goto(`${pages.url}index.html`);
    await page.evaluate((ms) => void ((window as unknown as { slow: number }).slow = ms), slow);
    await page.locator('#slow').dblclick();
    await expect.poll(() => seen()).toEqual(['mousedown slow 1', 'click slow 1', 'mousedown slow 2', 'click slow 2', 'dblclick slow 2']);
    // and a click of its own at the same spot is one click
    await page.locator('#slow').click();
    await expect.poll(() => seen()).toEqual(['mousedown slow 1', 'click slow 1']);
  });

  it('a click lands on its element when the page moves it as the mouse comes', async () => {
    await page.goto(`${pages.url}index.html`);
    await page.locator('#shy').click();
    await expect.poll(async () => (await seen()).filter((e) => !e.startsWith('mousedown'))).toEqual(['click shy 1']);
  });
});
