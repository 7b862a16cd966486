// The camera badges on the Cuts wall, in a 1280×800 window over the fake native wall: their
// icons are drawn, not characters, so that a window without a font for ⓘ or ⚠ shows them too.
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { FAKE_ENGINE, harnessForFile, SHOTS } from './harness';
import { seedNightWithCuts } from './nightCuts';

const FAKE_VIDEO = join(__dirname, '..', 'standin', 'fakeVideo.js');
const hf = harnessForFile({ engines: 'both' });

beforeEach(() => seedNightWithCuts(hf().api.state));

describe('camera badges', () => {
  it('"Opening" and "Failed" carry drawn icons and no character outside their words', async () => {
    const h = hf();
    const cellStates = { 'cuts-wall:camA': { state: 'opening' }, 'cuts-wall:camB': { state: 'failed', reason: 'decode' } };
    const page = await h.newPage({ viewport: { width: 1280, height: 800 }, bridge: { replies: FAKE_ENGINE, video: { cellStates } } });
    await page.addInitScript({ path: FAKE_VIDEO });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.getByRole('tab', { name: /^Cuts/ }).click();
    const badges = page.locator('.cam-grid[data-mode="native"] .cam-badge');
    for (const [label, tone] of [['Opening', 'info'], ['Failed', 'error']]) {
      const badge = badges.and(page.getByRole('status', { name: label }));
      await badge.waitFor();
      expect(await badge.getAttribute('class')).toContain(tone);
      expect(await badge.locator('svg').count(), label).toBe(1);
      // (WebKit's text ends with the line the drawn icon's block breaks)
      expect((await badge.innerText()).trim()).toBe(label);
    }
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.cuts-wall').screenshot({ path: join(SHOTS, 'camera-badges.png') });
    await page.close();
  });
});
