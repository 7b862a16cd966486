// The Cuts tour's "The selected cut" and "Proxies" steps on the built bundle at 1280×800: what
// each card names lies inside the highlight, and the toolbar shows the panel a step opens.
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { harnessForFile, SHOTS } from './harness';

const hf = harnessForFile();
const P = 'Tour Night';
const CAMERAS = ['cam_A', 'cam_B', 'cam_C'];

beforeEach(() => {
  const s = hf().api.state;
  s.projects = [{ name: P, cameras: 3, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = {
    [P]: {
      name: P,
      project_path: `/Volumes/Show/${P}`,
      read_only: false,
      timeline_fps: 25,
      session_duration_sec: 120,
      cameras: CAMERAS.map((id, i) => ({ device_id: id, name: id, order: i + 1 })),
      audio_sources: [{ device_id: 'dj', name: 'DJ' }],
      tracks: [],
      sources: [{ presence: 'present' }],
      notices: [],
      sync_data: {
        synced: true,
        corvane_master: 'dj',
        corvane_results: [...CAMERAS, 'dj'].map((d) => ({ clip_id: `${d}/1`, device_id: d, clip_name: `${d}.MP4`, offset_seconds: 0, duration_seconds: 120, status: 'auto_accepted' })),
      },
    },
  };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  s.sync[P] = { peaks: { 'dj/dj.MP4': { seconds: 120 } } };
  // the stand-in's proxy status lists no camera: none is known to have a proxy
  s.cuts[P] = {
    doc: { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', cuts: CAMERAS.map((d, i) => ({ t_start_sec: i * 40, device_id: d, zoom: null })) }] },
    put: [],
    grid: { beats: [], bars: [], drops: [] },
    luts: [],
  };
});

/** The Cuts tab with the Cuts chapter unseen, its card at step `step` of 9. */
async function tourAt(step: number): Promise<{ page: Page; card: Locator }> {
  const h = hf();
  const page = await h.newPage({ tour: { unseen: ['cuts', 'cuts.new-033'] } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: new RegExp(P) }).click();
  await page.getByRole('tab', { name: /^Cuts/ }).click();
  const card = page.getByRole('dialog', { name: 'Tutorial' });
  for (let i = 1; i < step; i++) {
    await card.locator('.tour-count', { hasText: `${i} / 9` }).waitFor();
    await card.getByRole('button', { name: 'Next' }).click();
  }
  await card.locator('.tour-count', { hasText: `${step} / 9` }).waitFor();
  return { page, card };
}

/** Whether the element's box lies wholly inside the tour's highlight. */
async function held(page: Page, el: Locator): Promise<boolean> {
  const h = await page.locator('.tour-highlight').boundingBox();
  const b = await el.boundingBox();
  if (!h || !b) return false;
  return b.x >= h.x && b.y >= h.y && b.x + b.width <= h.x + h.width && b.y + b.height <= h.y + h.height;
}

describe('the Cuts tour points at what its cards name', () => {
  it('"The selected cut" holds the cut\'s camera, its zoom buttons and slider, Reframe and Remove, and none of the toolbar', async () => {
    const { page, card } = await tourAt(6);
    expect(await card.locator('h2').textContent()).toBe('The selected cut');
    const cut = page.getByRole('complementary', { name: 'Cut' });
    const named = [
      cut.getByRole('heading', { name: 'Cut 1' }),
      cut.getByText('cam_A', { exact: true }),
      ...['Zoom in (Z)', 'Zoom out (X)', 'No zoom', 'Let Ruxo choose', 'Reframe this cut', 'Remove cut'].map((n) => cut.getByRole('button', { name: n, exact: true })),
      cut.getByRole('slider', { name: 'Zoom amount' }),
    ];
    for (const el of named) await expect.poll(() => held(page, el), { message: String(el) }).toBe(true);
    for (const name of ['Let Ruxo cook', 'Color', 'Proxies']) expect(await held(page, page.getByRole('button', { name, exact: true })), name).toBe(false);
    expect(await held(page, page.getByRole('radio', { name: 'Multicam' }))).toBe(false);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'cuts-tour-selected-cut.png') });

    // the step's Reframe opens the Reframe inspector on this cut
    await card.getByRole('button', { name: 'Skip section' }).click();
    await card.waitFor({ state: 'detached' });
    await cut.getByRole('button', { name: 'Reframe this cut' }).click();
    const reframe = page.getByRole('complementary', { name: 'Reframe picture' });
    await expect.poll(() => reframe.getByRole('radio', { name: 'This cut' }).getAttribute('aria-checked')).toBe('true');
    await page.close();
  });

  it('"Proxies" shows its panel as the toolbar\'s open one, and the highlight holds the count of cameras with a proxy', async () => {
    const { page, card } = await tourAt(9);
    expect(await card.locator('h2').textContent()).toBe('Proxies');
    const proxies = page.getByRole('button', { name: 'Proxies', exact: true });
    const color = page.getByRole('button', { name: 'Color', exact: true });
    await expect.poll(() => proxies.getAttribute('aria-pressed')).toBe('true');
    expect(await color.getAttribute('aria-pressed')).toBe('false');
    // pressed looks pressed: it does not wear the look of the closed panels' buttons
    const look = (b: Locator) => b.evaluate((e) => ['color', 'border-color', 'background-color'].map((p) => getComputedStyle(e).getPropertyValue(p)).join(' '));
    expect(await look(proxies)).not.toBe(await look(color));
    const count = page.getByRole('complementary', { name: 'Proxies' }).getByText('0 of 3', { exact: true });
    await expect.poll(() => held(page, count)).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'cuts-tour-proxies-step.png') });

    await card.getByRole('button', { name: 'Done' }).click();
    await card.waitFor({ state: 'detached' });
    expect(await proxies.getAttribute('aria-pressed')).toBe('false');
    expect(await page.getByRole('complementary', { name: 'Proxies' }).count()).toBe(0);
    await page.close();
  });
});
