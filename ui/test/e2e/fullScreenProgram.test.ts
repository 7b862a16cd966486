// The program in full screen on the built bundle: F and the program's button show the program
// picture alone over the page, in the page's full screen in a browser and through the window's
// fullscreen command in the desktop program; Escape and F again bring the screen back; nothing
// happens in Reframe.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { cutsFixture, openCuts } from './cutsFixtures';
import { bridgeCalls, harnessForFile, SHOTS } from './harness';

const hf = harnessForFile();
cutsFixture(hf);

const VIEW = { width: 1280, height: 800 };
const WHOLE = { x: 0, y: 0, ...VIEW };
const program = (page: Page) => page.locator('.cuts-program');
/** The program's box, null without a program view. */
const programBox = async (page: Page) => ((await program(page).count()) ? program(page).boundingBox() : null);
/** What the page's full screen holds: the element's tag, or null. */
const pageFull = (page: Page) => page.evaluate(() => document.fullscreenElement?.tagName ?? null);
/** Whether the element at the middle of the window belongs to the program. */
const programOnTop = (page: Page) => page.evaluate(() => !!document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.cuts-program'));
/** A picture of the program's video drawn (its first frame decoded). */
const pictureShown = (page: Page) => page.evaluate(() => [...document.querySelectorAll<HTMLVideoElement>('.cuts-program video')].some((v) => v.readyState >= 2 && getComputedStyle(v).visibility !== 'hidden'));

describe('in a browser', () => {
  it('F from Multicam, the button from Program, Escape and F again; in Reframe F does nothing and the button is not there', async () => {
    const page = await openCuts(hf(), { viewport: VIEW });
    expect(await programBox(page)).toBeNull();

    await page.keyboard.press('f');
    await expect.poll(() => programBox(page)).toEqual(WHOLE);
    await expect.poll(() => pageFull(page)).toBe('HTML');
    expect(await programOnTop(page)).toBe(true);
    // the wall's cells are gone: the native wall would draw them over the program
    expect(await page.locator('.cuts-wall').count()).toBe(0);
    await expect.poll(() => pictureShown(page)).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'full-screen-program.png') });
    await page.keyboard.press('Escape');
    await expect.poll(() => programBox(page)).toBeNull();
    await expect.poll(() => pageFull(page)).toBeNull();
    await page.locator('.cuts-wall').waitFor();
    await page.screenshot({ path: join(SHOTS, 'full-screen-program-back.png') });

    await page.getByRole('radio', { name: 'Program' }).click();
    await expect.poll(() => programBox(page)).not.toBeNull();
    const inPage = (await programBox(page))!;
    expect(inPage.width).toBeLessThan(VIEW.width);
    await page.getByRole('button', { name: 'Full screen program (F)' }).click();
    await expect.poll(() => programBox(page)).toEqual(WHOLE);
    await expect.poll(() => pageFull(page)).toBe('HTML');
    await page.keyboard.press('F');
    await expect.poll(() => programBox(page)).toEqual(inPage);
    await expect.poll(() => pageFull(page)).toBeNull();

    await page.keyboard.press('r');
    await expect.poll(() => page.getByRole('button', { name: 'Reframe', exact: true }).getAttribute('aria-pressed')).toBe('true');
    const inReframe = await programBox(page);
    await page.keyboard.press('f');
    // the key has nothing to wait for: a frame later the program is where it was
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await programBox(page)).toEqual(inReframe);
    expect(await pageFull(page)).toBeNull();
    expect(await page.getByRole('button', { name: 'Full screen program (F)' }).count()).toBe(0);
    await page.close();
  });
});

describe('in the desktop program', () => {
  const FULL = 'plugin:window|set_fullscreen';
  const ASKED = 'plugin:window|is_fullscreen';
  const commands = async (page: Page, cmd: string) => (await bridgeCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
  /** The window's answer to the fullscreen query from now on, and a resize as the window gives on a change. */
  const windowIs = async (page: Page, on: boolean) => {
    const asked = (await commands(page, ASKED)).length;
    await page.evaluate((on) => {
      (window as unknown as { __fake: { reply(c: string, r: unknown): void } }).__fake.reply('plugin:window|is_fullscreen', { value: on });
      window.dispatchEvent(new Event('resize'));
    }, on);
    // the page asks the window when it resizes
    await expect.poll(async () => (await commands(page, ASKED)).length).toBeGreaterThan(asked);
  };

  it("through the window's fullscreen command; the window leaving full screen brings the screen back; a window already in full screen stays so", async () => {
    const page = await openCuts(hf(), { viewport: VIEW, bridge: { replies: { [ASKED]: { value: false } } } });
    await page.keyboard.press('f');
    await expect.poll(() => commands(page, FULL)).toEqual([{ value: true }]);
    await expect.poll(() => programBox(page)).toEqual(WHOLE);
    expect(await pageFull(page)).toBeNull();
    await page.keyboard.press('Escape');
    await expect.poll(() => commands(page, FULL)).toEqual([{ value: true }, { value: false }]);
    await expect.poll(() => programBox(page)).toBeNull();

    // the window goes full screen, then leaves it by itself (its View menu)
    await page.keyboard.press('f');
    await expect.poll(async () => (await commands(page, FULL)).length).toBe(3);
    await windowIs(page, true);
    expect(await programBox(page)).toEqual(WHOLE);
    await windowIs(page, false);
    await expect.poll(() => programBox(page)).toBeNull();
    expect(await commands(page, FULL)).toEqual([{ value: true }, { value: false }, { value: true }]);

    // already in full screen: the program shows over the page, and the window keeps its state
    await windowIs(page, true);
    const asked = (await commands(page, ASKED)).length;
    await page.keyboard.press('f');
    await expect.poll(() => programBox(page)).toEqual(WHOLE);
    await expect.poll(async () => (await commands(page, ASKED)).length).toBeGreaterThan(asked);
    await page.keyboard.press('Escape');
    await expect.poll(() => programBox(page)).toBeNull();
    expect(await commands(page, FULL)).toHaveLength(3);
    await page.close();
  });
});
