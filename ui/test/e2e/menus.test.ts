// Menu buttons on the built bundle: the menu opens over the page below its button, takes the
// focus, and Escape, a click outside or a choice closes it; Escape and a choice give the focus
// back to the button (the Cuts screen's New sequence and camera menus, the Sync screen's mode menu).
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { focusedName as focused } from './controls';
import { cutsFixture, openCuts, P as CUTS } from './cutsFixtures';
import { harnessForFile, SHOTS } from './harness';
import { seedShow } from './syncFixtures';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);

describe('the New sequence menu', () => {
  it('opens over the page below its button; Escape, a click outside and a choice close it, Escape and the choice giving the focus back', async () => {
    const page = await openCuts(hf(), { viewport: { width: 1280, height: 800 } });
    const button = page.getByRole('button', { name: 'New sequence' });
    const menu = page.getByRole('menu');
    const around = () => Promise.all([page.getByRole('radio', { name: 'Multicam' }), page.locator('.cuts-wall'), page.locator('.cuts-timeline')].map((l) => l.boundingBox()));
    const before = await around();

    await button.click();
    await menu.waitFor();
    // nothing around it moves, and it lies under its button's left edge, drawn above the wall
    expect(await around()).toEqual(before);
    const b = (await button.boundingBox())!;
    const m = (await menu.boundingBox())!;
    expect(Math.abs(m.x - b.x)).toBeLessThan(1);
    expect(m.y - (b.y + b.height)).toBeGreaterThanOrEqual(0);
    expect(m.y - (b.y + b.height)).toBeLessThan(10);
    expect(m.y + m.height).toBeGreaterThan(before[1]!.y);
    const onTop = (x: number, y: number) => page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[role="menu"]'), [x, y]);
    expect(await onTop(m.x + m.width / 2, m.y + m.height - 4)).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'new-sequence-menu.png') });
    expect(await focused(page)).toBe('Track One Drop 1');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('Track One Drop 2');
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('New sequence');

    // a click outside closes it
    await page.keyboard.press('Enter');
    await menu.waitFor();
    await page.getByRole('heading', { name: 'Cut 1' }).click();
    await expect.poll(() => menu.count()).toBe(0);

    // a choice: the sequence is made and the focus is back on the button
    await button.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Track One Drop 2' }).waitFor();
    expect(hf().api.state.log.filter((r) => r.path === `/api/projects/${encodeURIComponent(CUTS)}/cuts/sequences` && r.method === 'POST').map((r) => r.body)).toEqual([
      { mode: 'drop', label: 'Track One Drop 2', t_drop_sec: 128.25 },
    ]);
    expect(await menu.count()).toBe(0);
    expect(await focused(page)).toBe('New sequence');
    await page.close();
  });
});

describe("a camera's menu", () => {
  it('takes the focus on its first item and gives it back to its button on Escape', async () => {
    const page = await openCuts(hf());
    await page.getByRole('button', { name: 'Commands for cam_FX3' }).click();
    await page.getByRole('menu', { name: 'Commands for cam_FX3' }).waitFor();
    expect(await focused(page)).toBe('Rotate counter-clockwise');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('Rotate clockwise');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    expect(await focused(page)).toBe('Commands for cam_FX3');
    await page.close();
  });
});

describe('the Sync mode menu', () => {
  it('gives the focus back to its button after a choice and after Escape', async () => {
    const P = 'Docks & Co #1';
    seedShow(hf().api.state, P);
    const page = await hf().newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(hf().pageUrl);
    await page.getByRole('button', { name: /Docks/ }).click();
    await page.getByRole('tab', { name: /^Sync/ }).click();
    const caret = page.getByRole('button', { name: 'Sync mode' });
    const menu = page.getByRole('menu', { name: 'Sync mode' });

    await caret.click();
    await menu.waitFor();
    expect(await focused(page)).toContain('Smart sync');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Full sync' }).waitFor();
    expect(await menu.count()).toBe(0);
    expect(await focused(page)).toBe('Sync mode');

    await page.keyboard.press('Enter');
    await menu.waitFor();
    expect(await focused(page)).toContain('Full sync');
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('Sync mode');
    await page.close();
  });
});
