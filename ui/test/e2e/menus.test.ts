// Menu buttons on the built bundle: the menu opens over the page below its button, takes the
// focus, and Escape, a click outside or a choice closes it; Escape and a choice give the focus
// back to the button (the Cuts screen's New sequence and camera menus, the Sync screen's mode menu).
// A menu's controls are one Tab stop: the arrows, Home, End and a letter move among them, and Tab
// or Shift+Tab from any of them closes it and goes where it goes from the button.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { focusedName as focused } from './controls';
import { cutsFixture, openCuts, P as CUTS } from './cutsFixtures';
import { harnessForFile, SHOTS, type Page, focusOn } from './harness';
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
    await expect.poll(() => focused(page)).toBe('Track One Drop 2');
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('New sequence');

    // a click outside closes it
    await page.keyboard.press('Enter');
    await menu.waitFor();
    await page.getByRole('heading', { name: 'Cut 1' }).click();
    await expect.poll(() => menu.count()).toBe(0);

    // a choice: the sequence is made and the focus is back on the button
    await focusOn(button);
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
    await expect.poll(() => focused(page)).toBe('Rotate clockwise');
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

/** Opens the Sync screen of a seeded show. */
async function openSync(): Promise<Page> {
  const P = 'Docks & Co #1';
  seedShow(hf().api.state, P);
  const page = await hf().newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(hf().pageUrl);
  await page.getByRole('button', { name: /Docks/ }).click();
  await page.getByRole('tab', { name: /^Sync/ }).click();
  return page;
}

describe("every menu's controls are one Tab stop", () => {
  // each menu: how its screen opens, its button, and the keys that move among its controls with
  // where each puts the focus (from the chosen or first control the menu opens on)
  const MENUS: { button: string; open: () => Promise<Page>; first: string; keys: [string, string][] }[] = [
    {
      button: 'New sequence',
      open: () => openCuts(hf()),
      first: 'Track One Drop 1',
      keys: [['End', 'Track One Drop 2'], ['Home', 'Track One Drop 1'], ['ArrowUp', 'Track One Drop 2'], ['t', 'Track One Drop 1']],
    },
    {
      button: 'Commands for cam_FX3',
      open: () => openCuts(hf()),
      first: 'Rotate counter-clockwise',
      keys: [['End', 'Attach proxy…'], ['ArrowDown', 'Rotate counter-clockwise'], ['a', 'Attach proxy…'], ['Home', 'Rotate counter-clockwise'], ['r', 'Rotate clockwise']],
    },
    {
      button: 'Sync mode',
      open: openSync,
      first: 'Smart sync',
      keys: [['f', 'Full sync'], ['Home', 'Smart sync'], ['End', 'Full sync']],
    },
  ];

  for (const m of MENUS) {
    it(`${m.button}: the keys move among its controls, Tab and Shift+Tab leave it from its button`, async () => {
      const page = await m.open();
      const button = page.getByRole('button', { name: m.button, exact: true });
      const menu = page.getByRole('menu');
      await button.waitFor();
      /** The focus on the button, seen there before the next key. */
      const onButton = async () => {
        await focusOn(button);
        await expect.poll(() => focused(page)).toBe(m.button);
      };
      // where Tab and Shift+Tab go from the button, the menu closed
      await onButton();
      await page.keyboard.press('Tab');
      await expect.poll(() => focused(page)).not.toBe(m.button);
      const after = await focused(page);
      await onButton();
      await page.keyboard.press('Shift+Tab');
      await expect.poll(() => focused(page)).not.toBe(m.button);
      const before = await focused(page);

      await onButton();
      await page.keyboard.press('Enter');
      await menu.waitFor();
      expect(await focused(page)).toMatch(new RegExp(`^${m.first}`));
      for (const [key, to] of m.keys) {
        await page.keyboard.press(key);
        await expect.poll(() => focused(page), { message: key }).toMatch(new RegExp(`^${to}`));
      }
      // Tab from an item past the first: the menu closes, the focus on the control after the button
      await page.keyboard.press('Tab');
      await expect.poll(() => menu.count()).toBe(0);
      await expect.poll(() => focused(page)).toBe(after);

      await onButton();
      await page.keyboard.press('Enter');
      await menu.waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Shift+Tab');
      await expect.poll(() => menu.count()).toBe(0);
      await expect.poll(() => focused(page)).toBe(before);
      await page.close();
    });
  }
});
