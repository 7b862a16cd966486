// The built bundle in a 1280×800 window: the Proxies panel's playback resolution, the Cook
// settings dialog, the EQ dialog's preset import and the shortcuts panel show their texts and
// buttons whole, and the shortcuts panel stays where it opened as its tabs change.
import { join } from 'node:path';
import type { Locator, Page } from './driver/page';
import { beforeEach, describe, expect, it } from 'vitest';
import { focusedName as focused } from './controls';
import { FAKE_ENGINE, harnessForFile, SHOTS } from './harness';
import { seedNightWithCuts } from './nightCuts';

const hf = harnessForFile({ engines: 'both' });

beforeEach(() => seedNightWithCuts(hf().api.state));

/** "Night" open on `tab` in a 1280×800 window on the fake native engine. */
async function openAt(tab: 'Cuts' | 'Audio'): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1280, height: 800 }, bridge: { replies: FAKE_ENGINE } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: /Night/ }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
  await page.evaluate(() => document.fonts.ready);
  return page;
}

/**
 * Whether the element is drawn whole: its box inside the window, and the element itself (not
 * something over it, nor its scrolled-away parent's background) at each of its edges. A
 * select's box must hold its chosen option's text, measured in its font.
 */
function drawnWhole(el: Locator): Promise<boolean> {
  return el.evaluate((e) => {
    const r = e.getBoundingClientRect();
    if (r.width < 2 || r.height < 2 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
    const cx = (r.left + r.right) / 2;
    const cy = (r.top + r.bottom) / 2;
    const edges = [[r.left + 1, cy], [r.right - 1, cy], [cx, r.top + 1], [cx, r.bottom - 1]];
    if (!edges.every(([x, y]) => { const at = document.elementFromPoint(x, y); return !!at && (at === e || e.contains(at)); })) return false;
    if (!(e instanceof HTMLSelectElement)) return e.scrollWidth <= e.clientWidth + 1;
    const cs = getComputedStyle(e);
    const ctx = document.createElement('canvas').getContext('2d')!;
    ctx.font = cs.font;
    // the drop-down arrow takes about a line's height of the box's right end
    const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - parseFloat(cs.fontSize);
    return ctx.measureText(e.selectedOptions[0]?.text ?? '').width <= room;
  });
}

describe('fit at 1280×800', () => {
  it('the Proxies panel shows every playback resolution whole; the Cook settings keep Close and Let Ruxo cook in the window', async () => {
    const page = await openAt('Cuts');
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    const panel = page.getByRole('complementary', { name: 'Proxies' });
    await panel.getByText('1 of 2', { exact: true }).waitFor();
    const resolution = panel.getByLabel('Playback resolution');
    for (const denom of ['1', '2', '4', '8']) {
      await resolution.selectOption(denom);
      await expect.poll(() => drawnWhole(resolution), { message: `1/${denom}` }).toBe(true);
      // what the chosen resolution means, in full inside the panel
      const note = panel.locator('.proxy-resolution-note');
      expect(await note.innerText()).toMatch(denom === '1' ? /^every camera decodes at its own full size$/ : /^4K original \d+×\d+ · proxy \d+p$/);
      expect(await drawnWhole(note), `note of 1/${denom}`).toBe(true);
      if (denom === '4') await panel.screenshot({ path: join(SHOTS, 'fit-proxies-panel.png') });
    }

    await page.getByRole('button', { name: 'Cook settings' }).click();
    const cook = page.getByRole('dialog', { name: 'Let Ruxo cook' });
    await cook.getByText('Preview of the cuts').waitFor();
    for (const name of ['Close', 'Let Ruxo cook']) expect(await drawnWhole(cook.getByRole('button', { name, exact: true })), name).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'fit-cook-settings.png') });
    await page.close();
  });

  it('the EQ dialog offers "Import preset…" as a whole button, with no cut file field', async () => {
    const page = await openAt('Audio');
    await page.locator('.strip').first().waitFor();
    await page.getByRole('button', { name: 'Edit Cam A' }).click();
    const dialog = page.getByRole('dialog', { name: 'Cam A · EQ' });
    const importer = dialog.locator('.preset-import');
    expect(await drawnWhole(importer)).toBe(true);
    expect(await importer.innerText()).toBe('Import preset…');
    // the file field itself draws nothing ("No file chosen" had no room)
    const field = (await importer.locator('input[type="file"]').boundingBox())!;
    expect(field.width * field.height).toBeLessThanOrEqual(1);
    await dialog.locator('.preset-panel').screenshot({ path: join(SHOTS, 'fit-eq-presets.png') });
    await page.close();
  });

  it('the shortcuts panel keeps its place as its tabs change; Backspace is a word beside Delete', async () => {
    const page = await openAt('Cuts');
    await page.locator('body').press('?');
    const panel = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    const tops = new Set<number>();
    const removeKeys: string[][] = [];
    for (const tab of ['General', 'Sync', 'Audio', 'Cuts', 'Export']) {
      await panel.getByRole('tab', { name: tab }).click();
      await panel.getByRole('tab', { name: tab, selected: true }).waitFor();
      tops.add(Math.round((await panel.getByRole('tablist').boundingBox())!.y));
      expect(await drawnWhole(panel.getByRole('button', { name: 'Close' })), tab).toBe(true);
      const remove = { Audio: 'Remove an EQ band', Cuts: 'Remove the selected cut' }[tab];
      if (remove) removeKeys.push(await panel.getByRole('row', { name: new RegExp(remove) }).locator('kbd').allInnerTexts());
      if (tab === 'Cuts' || tab === 'Export') await page.screenshot({ path: join(SHOTS, `fit-shortcuts-${tab.toLowerCase()}.png`) });
    }
    expect([...tops]).toHaveLength(1);
    expect(removeKeys).toEqual([['Backspace', 'Delete'], ['Backspace', 'Delete']]);
    await page.close();
  });

  it('the shortcuts list is reached by Tab and scrolls from the keys; its scrollbar shows beside the key caps, covering none', async () => {
    const page = await openAt('Cuts');
    await page.locator('body').press('?');
    const panel = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await expect.poll(() => focused(page)).toBe('Cuts');
    await page.keyboard.press('Tab');
    await expect.poll(() => focused(page)).toBe('Shortcut list');
    const list = panel.getByRole('region', { name: 'Shortcut list' });
    const at = () => list.evaluate((el) => ({ top: Math.round(el.scrollTop), end: el.scrollHeight - el.clientHeight }));
    const { end } = await at();
    expect(end).toBeGreaterThan(100);
    const tops: number[] = [];
    for (const key of ['PageDown', 'ArrowDown', 'Space', 'ArrowUp', 'End', 'PageUp', 'Home']) {
      await page.keyboard.press(key);
      tops.push((await at()).top);
    }
    // each key moved the list its way; End and Home reach the ends
    const [page1, line, space, back, last, up, home] = tops;
    expect([page1 > 0, line > page1, space > line, back < space, last, up < last, home]).toEqual([true, true, true, true, end, true, 0]);
    // the scrollbar keeps a gutter of its own, and every key cap lies left of it
    const cue = await list.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const inner = box.left + el.clientLeft + el.clientWidth;
      const caps = [...el.querySelectorAll('kbd')].map((k) => k.getBoundingClientRect().right);
      return { gutter: Math.round(box.width - el.clientWidth - 2 * el.clientLeft), capsInside: caps.every((r) => r <= inner + 0.5) };
    });
    expect(cue.gutter).toBeGreaterThanOrEqual(6);
    expect(cue.capsInside).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'fit-shortcuts-scrolled.png') });
    await page.close();
  });
});
