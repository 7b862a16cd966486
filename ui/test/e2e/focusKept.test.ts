// The focus stays where the user is, in both engines (Chromium and the desktop window's
// WebKitGTK): on the tour card's Next from card to card, and on a control busy with its own
// action (the DJ feed changed by a key, Normalize levels pressed with Enter).
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import { focusedName as focused } from './controls';
import { cutsFixture, openCuts } from './cutsFixtures';
import { FAKE_ENGINE, harnessForFile, SHOTS, until } from './harness';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);

describe('the Cuts tour', () => {
  it('keeps the focus on Next from card to card, so Enter walks on; Escape ends it with the focus back on the Cuts tab', async () => {
    const page = await openCuts(hf(), { unseen: ['cuts', 'cuts.new-033'] });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.locator('.tour-count', { hasText: '1 / 9' }).waitFor();
    await expect.poll(() => focused(page)).toBe('Next');
    for (const n of [2, 3]) {
      await page.keyboard.press('Enter');
      await card.locator('.tour-count', { hasText: `${n} / 9` }).waitFor();
      await expect.poll(() => focused(page)).toBe('Next');
    }
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'cuts-tour-enter-enter.png') });
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    expect(await focused(page)).toMatch(/^Cuts/);
    await page.close();
  });
});

describe('the Audio page', () => {
  it('a control busy with its own action keeps the focus: the DJ feed changed by ↓, so Space stays with the select; Normalize levels pressed with Enter', async () => {
    const h = hf();
    seedNight(h.api.state);
    const a = h.api.state.audio.Night;
    const result = structuredClone(a.mix);
    const running = { state: 'running', device: 'Desk L', i: 1, n: 1, done_s: 5, total_s: 10 };
    a.measure = [running, running, { state: 'done', result }];
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: FAKE_ENGINE } });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.getByRole('tab', { name: /^Audio/ }).click();
    await page.locator('.strip').first().waitFor();
    const feed = page.getByLabel('DJ feed');
    await feed.focus();
    await page.keyboard.press('ArrowDown');
    await until(() => h.api.state.log.some((r) => r.path === '/api/projects/Night/session-source' && r.method === 'PUT'));
    await expect.poll(() => page.locator('.transport-title').innerText()).toBe('DJ feed · Room mic');
    expect(await focused(page)).toBe('DJ feed');
    // whether the page took the next Space for itself
    await page.evaluate(() => window.addEventListener('keydown', (e) => e.key === ' ' && ((window as unknown as { __spaceTaken: boolean }).__spaceTaken = e.defaultPrevented)));
    await page.keyboard.press('Space');
    expect(await page.evaluate(() => (window as unknown as { __spaceTaken?: boolean }).__spaceTaken)).toBe(false);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Normalize levels' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.mix-measure').innerText()).toContain('Measuring Desk L');
    expect(await focused(page)).toBe('Normalize levels');
    await page.locator('.mix-measure').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Normalize levels');
    await page.close();
  });
});
