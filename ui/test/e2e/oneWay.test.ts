// Menus, dialogs and tool buttons of the Cuts screen and the X-ray on the built bundle, each
// behaving the one way the interface's controls behave.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { focusedName, installRules } from './controls';
import { cutsFixture, openCuts, P } from './cutsFixtures';
import { harnessForFile, SHOTS } from './harness';

const hf = harnessForFile();
cutsFixture(hf);
const base = `/api/projects/${encodeURIComponent(P)}`;
const posted = (path: string) => hf().api.state.log.filter((r) => r.path === `${base}${path}` && r.method === 'POST');

/** Club Night on Cuts at 1280×800, with the rules installed; `bridge` adds the fake desktop program. */
async function open(opts: { bridge?: { replies?: Record<string, unknown> } } = {}): Promise<Page> {
  const page = await openCuts(hf(), { viewport: { width: 1280, height: 800 }, bridge: opts.bridge });
  await installRules(page);
  return page;
}

describe("a camera's menu", () => {
  it.each([
    ['Generate proxy', 'Generate proxies'],
    ['Reveal in file manager', null],
    ['Attach proxy…', null],
  ])('"%s" closes the menu and gives the focus back to its button; a dialog it opens closes on one Escape', async (item, dialogName) => {
    const page = await open({ bridge: { replies: { pick_native_paths: { value: null } } } });
    const button = page.getByRole('button', { name: 'Commands for cam_A7S' });
    await button.click();
    await page.getByRole('menuitem', { name: item }).click();
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    if (dialogName) {
      const dialog = page.getByRole('dialog', { name: dialogName });
      await dialog.waitFor();
      await page.screenshot({ path: join(SHOTS, 'camera-menu-choice.png') });
      await page.keyboard.press('Escape');
      await expect.poll(() => dialog.count()).toBe(0);
    }
    expect(await page.getByRole('menu').count()).toBe(0);
    await expect.poll(() => focusedName(page)).toBe('Commands for cam_A7S');
    await page.close();
  });

  it('"Attach proxy…" whose file picker fails shows the failure on the camera, with no unhandled error', async () => {
    const page = await open({ bridge: { replies: { pick_native_paths: { reject: 'A file picker is already open.' } } } });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.getByRole('button', { name: 'Commands for cam_A7S' }).click();
    await page.getByRole('menuitem', { name: 'Attach proxy…' }).click();
    const badge = page.locator('[data-cell="cuts-wall:cam_A7S"]').getByRole('status', { name: 'Attach failed' });
    await badge.waitFor();
    expect(await badge.getAttribute('title')).toContain('A file picker is already open.');
    expect(posted('/cuts/proxy/attach')).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
