// The Sync clip review on the built bundle: keys through the override queue (held answers),
// reset and undo, a failed save kept on screen and sent again, a nudge waiting at close.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { harnessForFile, SHOTS, until } from './harness';
import { peaksFor, SHOW_CLIPS, SHOW_POSITIONS, SHOW_RESULTS, showDoc } from './syncFixtures';

const hf = harnessForFile();
const P = 'Review Night';
const base = `/api/projects/${encodeURIComponent(P)}`;

beforeEach(() => {
  const s = hf().api.state;
  s.log.length = 0;
  s.projects = [{ name: P, cameras: 3, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = { [P]: showDoc(P) };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  s.sync[P] = {
    durations: { dj: 3_600, room: 3_500 },
    clips: SHOW_CLIPS,
    positions: SHOW_POSITIONS,
    warmup: [{ running: false, done: 0, total: 0 }],
    status: { state: 'done', run_id: 'r0', results: SHOW_RESULTS, io_warnings: [] },
    peaks: peaksFor(),
    stopwatch: { available: false, scanning: false, unread: 0, cameras: [] },
  };
  s.review = {
    mode: 'ok',
    record: (b: { clip_id: string; offset_frames?: number }) => ({
      clip_id: b.clip_id,
      device_id: 'cam-a',
      clip_name: 'A001.MP4',
      offset_seconds: (b.offset_frames ?? 500) / 25,
      duration_seconds: 600,
      status: b.offset_frames === undefined ? 'auto_accepted' : 'manual_override',
    }),
  };
});

async function openReview(): Promise<Page> {
  const page = await hf().newPage({ viewport: { width: 1440, height: 900 } });
  page.setDefaultTimeout(8_000);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(hf().pageUrl);
  await page.getByRole('button', { name: /Review Night/ }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Sync/ }).click();
  await page.locator('[data-clip="cam-a/A001.MP4"]').click();
  await page.locator('.review-body').waitFor();
  await page.locator('.review-body').focus();
  return page;
}

const overrides = () => hf().api.state.log.filter((r) => r.path === `${base}/corvane/override`).map((r) => (r.body as { offset_frames: number }).offset_frames);
const offset = (page: Page) => page.getByTestId('offset').innerText();

describe('clip review', () => {
  it('three → while the first is held send the first and the third; R then Ctrl-Z returns the value before the reset', async () => {
    hf().api.state.review!.mode = 'hold';
    const page = await openReview();
    expect(await offset(page)).toBe('OFFSET 0 fr');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    expect(await offset(page)).toBe('OFFSET +3 fr (+0.120s)');
    await until(() => overrides().length === 1);
    hf().api.audio.release('override');
    await until(() => overrides().length === 2);
    hf().api.audio.release('override');
    expect(overrides()).toEqual([501, 503]);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'review.png') });

    hf().api.state.review!.mode = 'ok';
    await page.keyboard.press('r');
    await until(() => hf().api.state.log.some((r) => r.path === `${base}/corvane/reset-clip`));
    await expect.poll(() => offset(page)).toBe('OFFSET 0 fr');
    await page.keyboard.press('Control+z');
    await until(() => overrides().length === 3);
    expect(overrides()[2]).toBe(503);
    await expect.poll(() => offset(page)).toBe('OFFSET +3 fr (+0.120s)');
    await page.close();
  });

  it('a failed save keeps the offset, marked unsaved with its text, and Retry sends it again', async () => {
    hf().api.state.review!.mode = 500;
    const page = await openReview();
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => page.locator('.review-error').innerText()).toContain('scripted 500');
    expect(await offset(page)).toBe('OFFSET −1 fr (−0.040s)');
    expect(await page.locator('.review-offset.unsaved').count()).toBe(1);
    hf().api.state.review!.mode = 'ok';
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(() => overrides().length === 2);
    expect(overrides()).toEqual([499, 499]);
    await expect.poll(() => page.locator('.review-offset.unsaved').count()).toBe(0);
    await page.close();
  });

  it('a nudge waiting when the dialog closes is still sent', async () => {
    hf().api.state.review!.mode = 'hold';
    const page = await openReview();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await until(() => overrides().length === 1);
    await page.keyboard.press('Escape');
    await page.locator('.review-body').waitFor({ state: 'detached' });
    hf().api.audio.release('override');
    await until(() => overrides().length === 2);
    expect(overrides()).toEqual([501, 502]);
    hf().api.audio.release('override');
    await page.close();
  });
});
