// The selected cut's zoom buttons on the built bundle: the one that is on, and only it, looks
// pressed, whether set by its key or by a click.
import { join } from 'node:path';
import type { Page } from './driver/page';
import { expect, it } from 'vitest';
import { cutsFixture, openCuts } from './cutsFixtures';
import { harnessForFile, SHOTS } from './harness';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);

/** Each zoom button: its name, whether it says it is pressed, and how it looks (background, border, text). */
const buttons = (page: Page) =>
  page
    .getByRole('group', { name: 'Zoom for this cut (Z and X)' })
    .getByRole('button')
    .evaluateAll((els) =>
      els.map((b) => {
        const s = getComputedStyle(b);
        return { name: b.textContent, pressed: b.getAttribute('aria-pressed') === 'true', look: [s.backgroundColor, s.borderColor, s.color].join(' ') };
      }),
    );

it('Z, X, X again and Let Ruxo choose: the button that is on looks pressed and the others as at rest', async () => {
  const page = await openCuts(hf());
  const group = page.getByRole('group', { name: 'Zoom for this cut (Z and X)' });
  await group.waitFor();
  const rest = (await buttons(page)).find((b) => b.name === 'Zoom in (Z)')!.look;
  const steps: [string, () => Promise<void>, string][] = [
    ['the first cut zooms as Ruxo chooses', async () => {}, 'Let Ruxo choose'],
    ['Z', () => page.keyboard.press('z'), 'Zoom in (Z)'],
    ['X', () => page.keyboard.press('x'), 'Zoom out (X)'],
    ['X again', () => page.keyboard.press('x'), 'No zoom'],
    ['a click on Let Ruxo choose', () => group.getByRole('button', { name: 'Let Ruxo choose' }).click(), 'Let Ruxo choose'],
  ];
  for (const [what, act, on] of steps) {
    await act();
    // the pointer away, so no button shows its hover
    await page.mouse.move(1, 1);
    await expect.poll(async () => (await buttons(page)).filter((b) => b.pressed).map((b) => b.name), { message: what }).toEqual([on]);
    for (const b of await buttons(page)) {
      if (b.pressed) expect(b.look, `${what}: ${b.name}`).not.toBe(rest);
      else expect(b.look, `${what}: ${b.name}`).toBe(rest);
    }
    if (on === 'Zoom in (Z)') await page.locator('.cuts-inspector').screenshot({ path: join(SHOTS, 'zoom-in-pressed.png') });
  }
  await page.close();
});
