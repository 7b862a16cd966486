// Long names beside the state markers of their line, in a 1280×800 window: a camera cell on air
// with its badge, a cut on the Cuts timeline, the DJ feed's lane on Sync, a mixer strip. Each marker keeps its
// whole text inside its row; the name gives way, cut at its logical end with an ellipsis, so that
// a right-to-left name keeps its beginning.
import { join } from 'node:path';
import type { Page } from './driver/page';
import { describe, expect, it } from 'vitest';
import { FAKE_ENGINE, harnessForFile, SHOTS } from './harness';
import { seedNightWithCuts } from './nightCuts';
import { seedShow, showDoc } from './syncFixtures';

const FAKE_VIDEO = join(__dirname, '..', 'standin', 'fakeVideo.js');
const hf = harnessForFile({ engines: 'both' });
const WINDOW = { width: 1280, height: 800 };
const NAMES = [
  { dir: 'ltr', name: 'Main stage left camera, operated by Giulia Bianchi on the balcony' },
  { dir: 'rtl', name: 'מצלמה ראשית בצד שמאל של הבמה המרכזית ליד עמדת התקליטן והקהל הגדול' },
] as const;

/**
 * What the row at `rowSel` breaks: a marker (every other child of the row, and those named in
 * `markers`) cut or outside the row's box, and the name `name` (the element holding its text)
 * not cut by its own box with an ellipsis at its logical end, in the direction `dir`.
 */
function lineProblems(page: Page, rowSel: string, name: string, dir: string, markers: string[]): Promise<string[]> {
  return page.evaluate(
    ([rowSel, name, dir, markers]) => {
      const row = document.querySelector(rowSel);
      if (!row) return [`no ${rowSel}`];
      const out: string[] = [];
      const box = row.getBoundingClientRect();
      const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      let text: Node | null = null;
      while ((text = walk.nextNode()) && text.textContent !== name);
      const holder = text?.parentElement;
      if (!text || !holder) return [`the name is not in ${rowSel}`];
      const inside = (r: DOMRect) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
      // the name: cut by its own box, with an ellipsis, laid out in its own direction
      const s = getComputedStyle(holder);
      if (holder.scrollWidth <= holder.clientWidth) out.push(`the name is not cut by its own box (${holder.clientWidth} px wide, its text ${holder.scrollWidth} px)`);
      if (s.textOverflow !== 'ellipsis' || s.whiteSpace !== 'nowrap') out.push(`the name is cut without an ellipsis (text-overflow ${s.textOverflow}, white-space ${s.whiteSpace})`);
      if (s.direction !== dir) out.push(`the name is laid out ${s.direction}: its ellipsis falls at its beginning`);
      if (!inside(holder.getBoundingClientRect())) out.push('the name reaches out of its row');
      const first = document.createRange();
      first.setStart(text, 0);
      first.setEnd(text, 1);
      const own = holder.getBoundingClientRect();
      const at = first.getBoundingClientRect();
      if (at.left < own.left - 0.5 || at.right > own.right + 0.5) out.push('the name shows its end: its first letter is cut away');
      // the markers: whole, inside the row
      const line = [...row.children].filter((c) => !c.contains(holder));
      for (const m of markers) if (!line.some((c) => c.textContent === m)) out.push(`no marker "${m}" beside the name`);
      for (const c of line) {
        const what = `the marker "${c.textContent || c.getAttribute('aria-label') || c.className}"`;
        if (c.scrollWidth > c.clientWidth + 0.5) out.push(`${what} is cut (${c.clientWidth} px wide, its text ${c.scrollWidth} px)`);
        if (!inside(c.getBoundingClientRect())) out.push(`${what} reaches out of its row`);
      }
      return out;
    },
    [rowSel, name, dir, markers] as const,
  );
}

/** Records what the page's canvases draw as text, and in which direction. */
async function recordCanvasText(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const drawn: { text: string; direction: string }[] = [];
    (window as unknown as { __drawnText: typeof drawn }).__drawnText = drawn;
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (this: CanvasRenderingContext2D, text: string, x: number, y: number, max?: number) {
      drawn.push({ text: String(text), direction: this.direction });
      return max === undefined ? fill.call(this, text, x, y) : fill.call(this, text, x, y, max);
    };
  });
}

/** A page in the window with the project open on the tab; `before` runs before the page loads. */
async function open(project: string, tab: string, opts: { bridge?: { replies?: Record<string, unknown>; video?: Record<string, unknown> }; before?: (page: Page) => Promise<void> } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: WINDOW, bridge: opts.bridge });
  await opts.before?.(page);
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: new RegExp(project) }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
  return page;
}

describe.each(NAMES)('a long name ($dir) beside the markers of its line', ({ dir, name }) => {
  it('in a camera cell on air beside its badge, and on its cuts in the timeline', async () => {
    const s = hf().api.state;
    seedNightWithCuts(s);
    const night = s.documents['Night'] as { cameras: { name: string }[]; session_duration_sec?: number };
    night.cameras[0].name = name;
    // ten minutes: one of Cam A, one of Cam B, then Cam A to the end
    night.session_duration_sec = 600;
    s.cuts['Night'].doc.sequences[0].cuts = [0, 60, 120].map((t, i) => ({ t_start_sec: t, device_id: i === 1 ? 'camB' : 'camA', zoom: null }));
    // the desktop program's wall, where the camera on air is still opening
    const cuts = await open('Night', 'Cuts', {
      bridge: { replies: FAKE_ENGINE, video: { cellStates: { 'cuts-wall:camA': { state: 'opening' } } } },
      before: async (page) => {
        await recordCanvasText(page);
        await page.addInitScript({ path: FAKE_VIDEO });
      },
    });
    const cell = '.cam-grid[data-mode="native"] .cam-cell.on-air';
    await cuts.locator(`${cell} .cam-badge`).waitFor();
    await cuts.evaluate(() => document.fonts.ready);
    expect.soft(await lineProblems(cuts, `${cell} .cam-chip`, name, dir, ['On air'])).toEqual([]);
    expect.soft(await lineProblems(cuts, `${cell} .cam-top`, name, dir, ['Opening'])).toEqual([]);
    const [chip, badge] = await Promise.all([`${cell} .cam-chip`, `${cell} .cam-badge`].map((sel) => cuts.locator(sel).boundingBox()));
    expect.soft(chip!.x + chip!.width, 'the chip runs under the badge').toBeLessThanOrEqual(badge!.x);
    // the timeline draws the camera's name on its cuts: cut at its end with an ellipsis where it
    // does not fit, in its own direction
    const begins = (t: string) => t.length > 3 && name.startsWith(t.replace(/…$/, '').slice(0, 4));
    const drawnNames = async () => (await cuts.evaluate(() => (window as unknown as { __drawnText: { text: string; direction: string }[] }).__drawnText)).filter((t) => begins(t.text));
    await expect.poll(async () => (await drawnNames()).some((t) => t.text.endsWith('…')), { message: 'a name cut on the timeline' }).toBe(true);
    for (const t of await drawnNames()) {
      expect(t.text === name || (t.text.endsWith('…') && name.startsWith(t.text.slice(0, -1))), t.text).toBe(true);
      expect(t.direction, t.text).toBe(dir);
    }
    await cuts.screenshot({ path: join(SHOTS, `name-on-air-${dir}.png`) });
    await cuts.close();
  });

  it('on the DJ feed lane of Sync, and on a mixer strip', async () => {
    const s = hf().api.state;
    seedShow(s, 'Docks');
    const doc = showDoc('Docks') as ReturnType<typeof showDoc> & { audio_sources: { name: string }[] };
    doc.audio_sources[1].name = name;
    s.documents['Docks'] = doc;
    const sync = await open('Docks', 'Sync');
    const lane = '.tl-lane[data-lane="dj"] .tl-lane-name';
    await sync.locator(lane).waitFor();
    await sync.evaluate(() => document.fonts.ready);
    expect.soft(await lineProblems(sync, lane, name, dir, ['DJ feed'])).toEqual([]);
    await sync.close();

    seedNightWithCuts(s);
    (s.documents['Night'] as { audio_sources: { name: string }[] }).audio_sources[0].name = name;
    const audio = await open('Night', 'Audio', { bridge: { replies: FAKE_ENGINE } });
    const head = '.strip[data-device="desk"] .strip-head';
    await audio.locator(head).waitFor();
    await audio.evaluate(() => document.fonts.ready);
    expect.soft(await lineProblems(audio, head, name, dir, [])).toEqual([]);
    await audio.close();
  });
});
