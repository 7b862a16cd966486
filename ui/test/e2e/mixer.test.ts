// The mixer's faders in both engines (Chromium and the desktop window's WebKitGTK): each stands at
// its level, follows the mouse and the arrow keys, and its readout with it.
import { join } from 'node:path';
import { beforeEach, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import { sliderProblems, thumbPoint } from './controls';
import { answerMoves, FAKE_ENGINE, focusOn, harnessForFile, heldMoves, holdMoves, SHOTS } from './harness';

const hf = harnessForFile({ engines: 'both' });
/** Each strip's level: four apart. */
const LEVELS: [string, number][] = [['Desk L', 0], ['Room mic', -6], ['Cam A', -12], ['Cam B', -24]];

beforeEach(() => {
  seedNight(hf().api.state).mix.channels.camB.gain_db = -24;
});

it('four faders stand at their levels; a drag and the arrow keys move one, its readout with it', async () => {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1280, height: 800 }, bridge: { replies: FAKE_ENGINE } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: /Night/ }).click();
  await page.getByRole('tab', { name: /^Audio/ }).click();
  await page.locator('.strip').first().waitFor();
  await page.evaluate(() => document.fonts.ready);
  const fader = (name: string) => page.getByRole('slider', { name: `${name} fader` });
  const readout = (name: string) => page.locator('.strip').filter({ has: fader(name) }).locator('.strip-gain').innerText();

  for (const [name, db] of LEVELS) {
    expect(Number(await fader(name).inputValue()), name).toBe(db);
    expect(await sliderProblems(page, fader(name)), name).toEqual([]);
  }

  // Desk L dragged 40 px down from its thumb: about 16 dB lower (the fader runs 48 dB over its
  // height less a thumb), the readout with it, and the thumb where its new level puts it
  const [x, y] = await thumbPoint(fader('Desk L'));
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y + 40, { steps: 6 });
  await page.mouse.up();
  const dragged = Number(await fader('Desk L').inputValue());
  expect(dragged).toBeGreaterThan(-21);
  expect(dragged).toBeLessThan(-11);
  await expect.poll(() => readout('Desk L')).toBe(`−${Math.abs(dragged).toFixed(1)} dB`);
  await page.mouse.move(1, 1);
  await page.screenshot({ path: join(SHOTS, 'mixer-faders.png') });
  expect(await sliderProblems(page, fader('Desk L'))).toEqual([]);

  // the keys step the fader that has the focus, by half a decibel
  await focusOn(fader('Cam A'));
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await expect.poll(() => readout('Cam A')).toBe('−11.0 dB');
  await page.keyboard.press('ArrowDown');
  await expect.poll(() => readout('Cam A')).toBe('−11.5 dB');
  expect(await fader('Cam A').evaluate((el) => el === document.activeElement)).toBe(true);
  await page.close();
});

/**
 * Night's Audio screen, its Position bar, and the bar's value (seconds, time), once it stands at
 * the start and spans the whole mix: until the audio's length arrives, the bar spans the tracks.
 */
async function positionBar() {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1280, height: 800 }, bridge: { replies: FAKE_ENGINE } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: /Night/ }).click();
  await page.getByRole('tab', { name: /^Audio/ }).click();
  const bar = page.getByRole('slider', { name: 'Position' });
  const value = () => Promise.all([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuetext')]);
  await expect.poll(value).toEqual(['0', '0:00']);
  await expect.poll(() => bar.getAttribute('aria-valuemax')).toBe('900');
  return { page, bar, value };
}

it('the Position bar says where the mix stands, in seconds and as a time, and follows its keys', async () => {
  const { page, bar, value } = await positionBar();
  await focusOn(bar);
  await page.keyboard.press('End');
  await expect.poll(value).toEqual(['900', '15:00']);
  await page.keyboard.press('ArrowLeft');
  await expect.poll(value).toEqual(['895', '14:55']);
  await page.close();
});

it('a key on the Position bar steps from where the bar stands while the engine has not answered the last move', async () => {
  const { page, bar, value } = await positionBar();
  await focusOn(bar);
  await holdMoves(page);
  await page.keyboard.press('End');
  await expect.poll(value).toEqual(['900', '15:00']);
  await expect.poll(() => heldMoves(page)).toBe(1);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await expect.poll(value).toEqual(['890', '14:50']);
  // the engine answers each move in turn; the bar stays where the last one goes
  await answerMoves(page);
  await expect.poll(() => heldMoves(page)).toBe(0);
  await expect.poll(value).toEqual(['890', '14:50']);
  await page.close();
});
