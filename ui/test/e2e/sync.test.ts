// The Sync screen on the built bundle: opening reads, the timeline (lanes, pile, ghosts,
// waveforms), a scripted run, run failures, the mode menu and FPS, and the stopwatch notices.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { drawn, harnessForFile, holdClock, roundTrip, SHOTS, until, focusOn } from './harness';
import { giveStamps, type Stamping } from './patience';
import { instance, peaksFor, showDoc, showScript as script } from './syncFixtures';

const hf = harnessForFile();
const P = 'Docks & Co #1';
const enc = encodeURIComponent;
const base = `/api/projects/${enc(P)}`;

beforeEach(() => {
  const s = hf().api.state;
  s.log.length = 0;
  s.projects = [{ name: P, cameras: 3, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = { [P]: showDoc(P) };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  s.sync[P] = script();
});

/** A page at 1440×900 and the given pixel ratio, reduced motion, the project open on Sync. */
async function openSync(dpr = 1, opts: { bridge?: Record<string, unknown>; motion?: boolean; unseen?: string[]; clock?: boolean } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({
    tour: opts.unseen && { unseen: opts.unseen },
    viewport: { width: 1440, height: 900 },
    deviceScaleFactor: dpr,
    reducedMotion: opts.motion ? 'no-preference' : 'reduce',
    bridge: opts.bridge ? { replies: opts.bridge } : undefined,
  });
  // a page clock of its own (running on as the real one), which a case may hold and run on
  if (opts.clock) await page.clock.install();
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: new RegExp('Docks') }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Sync/ }).click();
  await page.locator('[data-screen="sync"]').waitFor();
  return page;
}

const logged = (path: string, method?: string) => hf().api.state.log.filter((r) => r.path === path && (!method || r.method === method));
const followed = (run: string) => logged(`${base}/corvane/stream`).some((r) => r.query.run_id === run);
const settle = async (page: Page) => {
  await page.evaluate(() => document.fonts.ready);
  await drawn(page);
};

describe('opening', () => {
  it('unsynced: bodies of exactly {project_instance}, estimates, warm-up reads until it ran and stopped, ghosts', async () => {
    const s = hf().api.state;
    s.documents[P] = showDoc(P, { sync_data: { synced: false, corvane_results: [], corvane_master: 'dj', offsets: {} } });
    s.sync[P] = script({
      status: { state: 'idle', run_id: null, results: [] },
      warmup: [{ running: true, done: 1, total: 3 }, { running: true, done: 2, total: 3 }, { running: false, done: 3, total: 3 }],
      stopwatch: { available: true, scanning: false, unread: 2, cameras: [] },
    });
    const page = await openSync(1);
    await until(() => logged(`${base}/corvane/warmup-status`).length >= 3);
    const stamp = { project_instance: instance(P) };
    expect(logged(`${base}/sync/status`)[0].body).toEqual(stamp);
    expect(logged(`${base}/corvane/audio/warmup`)[0].body).toEqual(stamp);
    await until(() => logged(`${base}/corvane/stopwatch/scan`).length === 1);
    expect(logged(`${base}/corvane/stopwatch/scan`)[0].body).toEqual(stamp);
    expect(logged(`${base}/corvane/formerplace`).length).toBe(1);
    expect(logged(`${base}/corvane/clip-names`).length).toBe(1);
    const reads = logged(`${base}/corvane/warmup-status`).map((r) => r.t);
    expect(reads[2] - reads[1]).toBeGreaterThanOrEqual(1_900);
    // the warm-up ended: durations again
    await until(() => logged(`${base}/sync/status`).length === 2);
    await page.locator('[data-ghost="A001.MP4"].estimated').waitFor();
    await expect.poll(() => page.locator('[data-ghost="A003.MP4"]:not(.estimated)').count()).toBe(1);
    await page.getByText('Clock off · placed by audio').waitFor();
    await expect.poll(() => page.locator('.tl-pill').textContent()).toBe('Not synced');
    await settle(page);
    await page.screenshot({ path: join(SHOTS, 'sync-ghosts.png') });
    await page.close();
  });

  it('a failed status read shows its text; the screen stays usable', async () => {
    hf().api.state.sync[P] = script({ status: 500 });
    const page = await openSync(1);
    await page.getByText("Couldn't read the sync status: Database is busy. Reopen this tab to try again.").waitFor();
    expect(await page.getByRole('button', { name: 'Sync cameras' }).isEnabled()).toBe(true);
    await page.close();
  });
});

describe('timeline', () => {
  for (const dpr of [1, 2]) {
    it(`lanes, legend, pile and waveforms at DPR ${dpr}; no canvas over 16,384 device px`, async () => {
      const page = await openSync(dpr);
      await page.locator('.tl-lane[data-lane="cam-a"]').waitFor();
      const lanes = await page.locator('.tl-lane .tl-badge').allTextContents();
      expect(lanes).toEqual(['V3', 'V2', 'V1 · FIX', 'A1', 'A2']);
      await page.getByText('DJ feed', { exact: true }).waitFor();
      // the header settles once the placed project is drawn, a moment after the lanes' names show
      await expect.poll(() => page.locator('.tl-set').textContent()).toBe('set 1:00:00 · 3 cams · 16 clips');
      await expect.poll(() => page.locator('.tl-legend').textContent()).toBe('reference4 by sound2 review1 edited1 stopwatch1 follows1 camera clock1 CLOCKMARK1 unhooked1 parked3 out of set');
      await expect.poll(() => page.locator('.tl-pill').textContent()).toBe('Synced');
      // pile: parked, out of set and the late file-date clip, by name
      const pile = await page.locator('.tl-block.in-pile').evaluateAll((els) => els.map((e) => e.getAttribute('data-clip')));
      expect(pile.sort()).toEqual(['cam-a/A004.MP4', 'cam-b/B005.MOV', 'cam-b/B006.MOV', 'cam-c/C002.MP4']);
      expect(await page.getByLabel('C003.MP4 · auto · +0:00.000 · score 6.5').count()).toBe(0);
      expect(await page.locator('[data-clip="cam-c/C003.MP4"]').evaluate((e) => (e as HTMLElement).offsetWidth)).toBeGreaterThanOrEqual(14);
      await page.locator('.tl-audio canvas.wave-tile').first().waitFor();
      await until(() => logged(`${base}/corvane/peaks/dj/DJ_SET.wav`).length > 0);
      const canvases = await page.locator('canvas').evaluateAll((els) => els.map((c) => [(c as HTMLCanvasElement).width, parseFloat((c as HTMLCanvasElement).style.width)]));
      for (const [device, css] of canvases) {
        expect(device).toBeLessThanOrEqual(16_384);
        expect(css).toBeLessThanOrEqual(1_024);
      }
      await page.waitForFunction(() => document.querySelectorAll('.wave-tiles[data-peaks="ready"]').length === 3);
      await settle(page);
      await page.screenshot({ path: join(SHOTS, `sync-lanes-dpr${dpr}.png`) });
      await page.close();
    });
  }

  it('a known waveform: the 1 Hz sweep zoomed in, drawn as regular lobes from fine chunks', async () => {
    const page = await openSync(2);
    await page.waitForFunction(() => document.querySelectorAll('.wave-tiles[data-peaks="ready"]').length === 3);
    const view = page.locator('.tl-view');
    await view.hover();
    await page.keyboard.down('Control');
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -60);
    await page.keyboard.up('Control');
    // wheel steps are applied a frame at a time
    await expect.poll(() => page.locator('.tl-zoom').textContent()).toBe('10.0×');
    await until(() => logged(`${base}/corvane/peaks/dj/DJ_SET.wav`).some((r) => r.query.level === 'fine'));
    await settle(page);
    const box = (await page.locator('.tl-lane[data-lane="dj"]').boundingBox())!;
    await page.screenshot({ path: join(SHOTS, 'sync-waveform.png'), clip: { x: 0, y: box.y - 40, width: 1440, height: box.height + 80 } });
    await page.close();
  });

  it('"No audio" is never asked again; "Waveform stopped." retries with retry=true', async () => {
    hf().api.state.sync[P].peaks = peaksFor({ 'room/ROOM_01.wav': { seconds: 1_700, mode: 'no-audio' }, 'room/ROOM_02.wav': { seconds: 1_700, mode: 'stopped' } });
    const page = await openSync(1, { clock: true });
    await page.getByText('No audio').waitFor();
    await page.getByText('Waveform stopped.').waitFor();
    // the page's waits for a read come due as its clock runs on, held still meanwhile
    await holdClock(page);
    await page.clock.runFor(3_000);
    await roundTrip(page);
    await page.clock.resume();
    expect(logged(`${base}/corvane/peaks/room/ROOM_01.wav`).length).toBe(1);
    await page.locator('.tl-audio[data-clip="room/ROOM_02.wav"] .wave-retry').click();
    await until(() => logged(`${base}/corvane/peaks/room/ROOM_02.wav`).some((r) => r.query.retry === 'true'));
    await page.waitForFunction(() => document.querySelector('.tl-audio[data-clip="room/ROOM_02.wav"] .wave-tiles')?.getAttribute('data-peaks') === 'ready');
    await page.close();
  });

  it('only lanes within 200 px of the view ask for peaks', async () => {
    const page = await hf().newPage({ viewport: { width: 1440, height: 640 }, reducedMotion: 'reduce' });
    await page.addInitScript((k) => localStorage.setItem(k, 'tall'), `vontra.syncTimeline.height.${P}`);
    await page.goto(hf().pageUrl);
    await page.getByRole('button', { name: new RegExp('Docks') }).click();
    await page.getByRole('tab', { name: /^Sync/ }).click();
    await page.locator('.tl-lane[data-lane="room"]').waitFor();
    await until(() => logged(`${base}/corvane/peaks/dj/DJ_SET.wav`).length > 0);
    // the lane in view has its peaks: the page has had the answer and picked what to ask next
    await page.waitForFunction(() => document.querySelector('.tl-audio[data-clip="dj/DJ_SET.wav"] .wave-tiles')?.getAttribute('data-peaks') === 'ready');
    await roundTrip(page);
    expect(logged(`${base}/corvane/peaks/room/ROOM_01.wav`).length).toBe(0);
    await page.locator('.tl-view').evaluate((v) => v.scrollBy(0, 400));
    await until(() => logged(`${base}/corvane/peaks/room/ROOM_01.wav`).length > 0);
    await page.close();
  });

  it('a 2-hour set labels its ruler with hours; the height choice is kept per project', async () => {
    const s = hf().api.state;
    s.documents[P] = showDoc(P, { sync_data: { synced: true, corvane_results: [], corvane_master: 'dj', offsets: {} } });
    s.sync[P] = script({ durations: { dj: 7_200 }, status: { state: 'done', run_id: 'r0', results: [] } });
    const page = await openSync(1);
    await page.locator('.tl-tick', { hasText: '2:00:00' }).waitFor();
    expect(await page.locator('.tl-tick').allTextContents()).toEqual(['0:00:00', '0:24:00', '0:48:00', '1:12:00', '1:36:00', '2:00:00']);
    await page.getByLabel('Height').selectOption('tall');
    await expect.poll(() => page.evaluate((k) => localStorage.getItem(k), `vontra.syncTimeline.height.${P}`)).toBe('tall');
    expect(await page.locator('.tl-lane').first().evaluate((e) => (e as HTMLElement).offsetHeight)).toBe(140);
    await page.close();
  });

  it('review cycling: the bar, arrows and Escape; a click on a clip opens the review seam', async () => {
    const page = await openSync(1);
    const bar = page.locator('.tl-review');
    await bar.waitFor();
    const n = Number((await bar.textContent())!.split(' ')[0]);
    expect(await bar.textContent()).toBe(`${n} clips need manual review`);
    await bar.click();
    await expect.poll(() => bar.textContent()).toBe(`1 / ${n} · ← → to cycle`);
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => bar.textContent()).toBe(`${n} / ${n} · ← → to cycle`);
    await page.keyboard.press('Escape');
    await expect.poll(() => bar.textContent()).toBe(`${n} clips need manual review`);
    await page.locator('[data-clip="cam-a/A001.MP4"]').click();
    await expect.poll(() => page.locator('[data-screen="sync"]').getAttribute('data-review')).toBe('cam-a/A001.MP4');
    await page.close();
  });
});

describe('tour', () => {
  it('walked to its end, the chapter leaves every scroll position as it found it', async () => {
    const page = await openSync(1, { unseen: ['sync'] });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.locator('h2', { hasText: 'Sync' }).waitFor();
    await page.locator('.tl-pile').waitFor();
    // the user's own place: the timeline a little way in; then every scrolled element of the page
    await page.locator('.tl-view').evaluate((v) => (v.scrollLeft = 20));
    const scrolls = () =>
      page.evaluate(() =>
        [document.scrollingElement!, ...document.querySelectorAll('*')]
          .filter((e) => e.scrollLeft !== 0 || e.scrollTop !== 0)
          .map((e) => `${e.tagName}.${e.className}: ${e.scrollLeft},${e.scrollTop}`),
      );
    const before = await scrolls();
    expect(before).toEqual(['DIV.tl-view: 20,0']);
    let moved = false;
    for (let i = 1; i <= 7; i++) {
      await card.locator('.tour-count', { hasText: `${i} / 7` }).waitFor();
      if ((await card.locator('h2').textContent()) === 'Out of set') moved = (await page.locator('.tl-view').evaluate((v) => v.scrollLeft)) !== 20;
      await card.getByRole('button', { name: i === 7 ? 'Done' : 'Next' }).click();
    }
    await card.waitFor({ state: 'detached' });
    // the step did scroll the timeline sideways to show its target
    expect(moved).toBe(true);
    expect(await scrolls()).toEqual(before);
    await settle(page);
    await page.locator('.sync-timeline').screenshot({ path: join(SHOTS, 'sync-after-tour.png') });
    await page.close();
  });
});

describe('a scripted run', () => {
  it('held request, status every 500 ms, 53 %, the −3.2 s shift, one finish and the 1.4 s done period', async () => {
    const s = hf().api.state;
    s.documents[P] = showDoc(P, { sync_data: { synced: false, corvane_results: [], corvane_master: 'dj', offsets: {} } });
    s.sync[P] = script({ status: { state: 'idle', run_id: null, results: [] } });
    const page = await openSync(1, { motion: true });
    await page.getByRole('button', { name: 'Sync cameras' }).click();
    await page.getByRole('button', { name: 'Running…' }).waitFor();
    expect(logged(`${base}/corvane/run`)[0].body).toEqual({ project_instance: instance(P), mode: 'smart' });
    s.sync[P].status = { state: 'running', run_id: 'r1', results: [] };
    await until(() => followed('r1'));
    const polls = logged(`${base}/corvane/status`).map((r) => r.t);
    expect(polls.at(-1)! - polls.at(-2)!).toBeGreaterThanOrEqual(450);
    const emit = (e: string, d: unknown) => hf().api.sync.emit(P, e, d);
    emit('run_started', { run_id: 'r1', total_clips: 13 });
    emit('phase_progress', { run_id: 'r1', phase: 'probe', done: 13, total: 13 });
    emit('phase_progress', { phase: 'decode', done: 13, total: 13 });
    emit('phase_progress', { phase: 'measure', done: 5, total: 10 });
    await page.getByText('53% Measuring pairs 5 / 10 · matching').waitFor();
    expect(await page.locator('.sync-status').textContent()).toBe('Measuring pairs 5/10…');
    emit('phase_progress', { phase: 'recovery', done: 1, total: 1 });
    hf().api.sync.emitRaw(P, 'phase_progress', '{not json');
    emit('phase_progress', { run_id: 'other', phase: 'refine', done: 1, total: 1 });
    const live = (id: string, device: string, off: number, status = 'auto_accepted') => ({
      clip_id: id, device_id: device, clip_name: id.split('/')[1], offset_seconds: off, offset_frames: Math.round(off * 25), status, duration_seconds: 100, standard_score: 5,
    });
    emit('placement_snapshot', { phase: 'measure', provisional: true, results: [live('cam-a/A001.MP4', 'cam-a', -3.2), live('cam-a/A002.MP4', 'cam-a', 400)] });
    await page.locator('[data-clip="cam-a/A002.MP4"]').waitFor();
    // the stream's events come in order: the three before the placement were taken in and left the run as it was
    expect(await page.locator('.tl-run-text').textContent()).toMatch(/^53% /);
    expect(await page.locator('[data-clip="cam-a/A001.MP4"]').getAttribute('title')).toContain('0:00.000');
    expect(await page.locator('[data-clip="cam-a/A002.MP4"]').getAttribute('title')).toContain('+6:43.200');
    await settle(page);
    await page.screenshot({ path: join(SHOTS, 'sync-mid-run.png') });
    emit('placement_snapshot', { phase: 'refine', results: [live('cam-a/A001.MP4', 'cam-a', 10), live('cam-a/A002.MP4', 'cam-a', 400)] });
    await page.waitForFunction(() => document.querySelector('[data-clip="cam-a/A002.MP4"]')?.getAttribute('title')?.includes('+6:40.000'));
    const reloads = logged(`/api/projects/${enc(P)}`, 'POST').length;
    // the done period is timed in the page, at the changes themselves: the run shown as done, then
    // the old placement gone (a test-side clock, or a frame a busy machine shows late, would start late)
    await giveStamps(page);
    await page.evaluate(() => {
      const w = window as unknown as { doneAt?: number; goneAt?: number } & Stamping;
      const note = () => {
        const now = w.__stamp();
        if (w.doneAt === undefined && [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === 'Sync cameras')) w.doneAt = now;
        if (w.doneAt !== undefined && w.goneAt === undefined && !document.querySelector('[data-clip="cam-a/A002.MP4"]')?.getAttribute('title')?.includes('+6:40.000')) w.goneAt = now;
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      note();
    });
    expect(await page.evaluate(() => (window as unknown as { doneAt?: number }).doneAt)).toBeUndefined();
    // the backend has the run done as it says so (sooner, the page's status poll every 500 ms
    // could show it done before the observer above is in place)
    s.sync[P].status = { state: 'done', run_id: 'r1', results: [{}, {}] };
    s.documents[P] = showDoc(P);
    emit('run_complete', { results_count: 2 });
    emit('run_complete', { results_count: 2 });
    await page.getByRole('button', { name: 'Sync cameras' }).waitFor();
    hf().api.sync.finishRun(P, 200, { run_id: 'r1', state: 'done' });
    // the project is reloaded (the frame's own document poll may add reads: one finish is the unit test's)
    await until(() => logged(`/api/projects/${enc(P)}`, 'POST').length > reloads);
    const [doneAt, goneAt] = (await (
      await page.waitForFunction(() => {
        const w = window as unknown as { doneAt?: number; goneAt?: number };
        return w.goneAt !== undefined && [w.doneAt, w.goneAt];
      }, null, { timeout: 15_000 })
    ).jsonValue()) as [number, number];
    expect(goneAt - doneAt).toBeGreaterThanOrEqual(1_200);
    expect(await page.locator('.tl-pill').textContent()).toBe('Synced');
    await page.close();
  });

  for (const reduced of [false, true]) {
    it(`new blocks land over ${reduced ? '200 ms without delay (reduced motion)' : '700 ms from opacity 0.55'}`, async () => {
      const s = hf().api.state;
      s.documents[P] = showDoc(P, { sync_data: { synced: false, corvane_results: [], corvane_master: 'dj', offsets: {} } });
      s.sync[P] = script({ status: { state: 'running', run_id: 'm1', results: [] } });
      const page = await openSync(1, { motion: !reduced });
      await until(() => followed('m1'));
      const r = (name: string, off: number) => ({ clip_id: `cam-a/${name}`, device_id: 'cam-a', clip_name: name, offset_seconds: off, offset_frames: off * 25, status: 'auto_accepted', duration_seconds: 100 });
      hf().api.sync.emit(P, 'placement_snapshot', { provisional: true, results: [r('A001.MP4', 10)] });
      await page.locator('[data-clip="cam-a/A001.MP4"]').waitFor();
      // the landing is read as the blocks appear: by the time a loaded machine answers a later
      // read, an animation of 200 or 700 ms has ended and is gone from the element
      await page.evaluate(() => {
        const w = window as unknown as { landed: Record<string, unknown[]> };
        w.landed = {};
        new MutationObserver(() => {
          for (const n of ['A002.MP4', 'A003.MP4']) {
            const a = w.landed[n] ? undefined : document.querySelector(`[data-clip="cam-a/${n}"]`)?.getAnimations()[0];
            if (!a) continue;
            const t = a.effect!.getTiming();
            w.landed[n] = [t.duration, t.delay, t.easing];
          }
        }).observe(document.body, { subtree: true, childList: true });
      });
      hf().api.sync.emit(P, 'placement_snapshot', { provisional: true, results: [r('A001.MP4', 10), r('A002.MP4', 700), r('A003.MP4', 1_300)] });
      await page.locator('[data-clip="cam-a/A003.MP4"]').waitFor();
      const timing = await page.evaluate(() => ['A002.MP4', 'A003.MP4'].map((n) => (window as unknown as { landed: Record<string, unknown[]> }).landed[n]));
      expect(timing).toEqual(reduced ? [[200, 0, 'cubic-bezier(0.16, 1, 0.3, 1)'], [200, 0, 'cubic-bezier(0.16, 1, 0.3, 1)']] : [[700, 0, 'cubic-bezier(0.16, 1, 0.3, 1)'], [700, 90, 'cubic-bezier(0.16, 1, 0.3, 1)']]);
      await page.close();
    });
  }

  it('409 on start follows the running run without a banner; run_error "" gives the default text and Retry', async () => {
    const s = hf().api.state;
    s.sync[P] = script({ run: { conflict: true } });
    const page = await openSync(1);
    s.sync[P].status = { state: 'running', run_id: 'r9', results: [] };
    await page.getByRole('button', { name: 'Sync cameras' }).click();
    await until(() => followed('r9'));
    await page.getByRole('button', { name: 'Running…' }).waitFor();
    expect(await page.locator('.banner-sync-error').count()).toBe(0);
    hf().api.sync.emit(P, 'run_error', { run_id: 'r9', message: '' });
    await page.getByText('Sync failed. Check that the cameras and audio are reachable and try again.').waitFor();
    s.sync[P].status = { state: 'error', run_id: 'r9', results: [] };
    s.sync[P].run = { reply: { status: 200, body: { run_id: 'r10', state: 'done', results_count: 3 } } };
    await page.locator('.banner-sync-error').getByRole('button', { name: 'Retry' }).click();
    await until(() => logged(`${base}/corvane/run`).length === 2);
    await page.getByRole('button', { name: 'Sync cameras' }).waitFor();
    await page.close();
  });

  it('joins a run already under way on opening', async () => {
    hf().api.state.sync[P] = script({ status: { state: 'running', run_id: 'r5', results: [] } });
    const page = await openSync(1);
    await page.getByRole('button', { name: 'Running…' }).waitFor();
    await until(() => followed('r5'));
    expect(await page.getByLabel('FPS').isDisabled()).toBe(true);
    expect(await page.locator('.tl-fps').getAttribute('title')).toBe('locked while Ruxo is syncing');
    await page.close();
  });
});

describe('controls', () => {
  it('mode menu with keys, the full-mode text, FPS bodies, slow drives', async () => {
    const s = hf().api.state;
    s.sync[P].status = { state: 'done', run_id: 'r0', results: [], io_warnings: [{ volume_name: 'CARD A', mb_s: 18.4 }, { volume_name: 'USB DISK', mb_s: 31.6, usb2: true }] };
    const page = await openSync(1);
    await page.getByRole('button', { name: 'Sync mode' }).click();
    await page.getByRole('menu', { name: 'Sync mode' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Full sync' }).waitFor();
    expect(await page.locator('.sync-status').textContent()).toBe('Places every clip again from scratch. The 1 you moved by hand will be recalculated.');
    await page.getByRole('button', { name: 'Sync mode' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    const fps = page.getByLabel('FPS');
    expect(await fps.locator('option').allTextContents()).toEqual(['Auto (25)', '23.98', '24', '25', '29.97', '30', '48', '50', '59.94', '60']);
    await fps.selectOption('30');
    await until(() => logged(`${base}/timeline-fps`).length === 1);
    await fps.selectOption('auto');
    await until(() => logged(`${base}/timeline-fps`).length === 2);
    expect(logged(`${base}/timeline-fps`).map((r) => r.body)).toEqual([{ fps: 30, project_instance: instance(P) }, { fps: null, project_instance: instance(P) }]);
    await page.getByRole('button', { name: '2 slow drives' }).click();
    await page.getByText('USB DISK is a slow drive').waitFor();
    await page.getByText('Next time, plug it into a USB-C or Thunderbolt port for a faster sync.').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByText('USB DISK is a slow drive').count()).toBe(0);
    await page.close();
  });

  it('the mode menu keeps the item the keys moved to while the screen updates under it', async () => {
    // Warm-up keeps running, so its status is read again every 2 s and the screen renders anew.
    hf().api.state.sync[P].warmup = [{ running: true, done: 1, total: 3 }];
    const reads = () => logged(`${base}/corvane/warmup-status`).length;
    const page = await openSync(1);
    await page.getByRole('button', { name: 'Sync mode' }).click();
    await page.getByRole('menu', { name: 'Sync mode' }).waitFor();
    await page.keyboard.press('ArrowDown');
    const focused = () => page.evaluate(() => document.activeElement?.querySelector('b')?.textContent);
    const moved = await focused();
    // A read asks for the next one only once its answer is in the screen.
    const seen = reads();
    await until(() => reads() >= seen + 2);
    expect(await focused()).toBe(moved);
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Full sync' }).waitFor();
    await page.close();
  });

  it('hovered coloured controls keep their colours and their contrast, with a hover state of their own', async () => {
    const page = await openSync(1);
    await expect.poll(() => page.locator('.tl-set').textContent()).toBe('set 1:00:00 · 3 cams · 16 clips');
    // one clip of each status colour on the lanes
    const tones = await page.locator('.tl-block').evaluateAll((els) => [...new Set(els.flatMap((e) => [...e.classList].filter((c) => c.startsWith('st-'))))]);
    expect(tones.length).toBeGreaterThanOrEqual(8);
    /** The element's background, shadow and border, and its text's contrast over the background colours painted under its centre. */
    const paint = (el: Element) => {
      const rgba = (c: string) => {
        const v = (c.match(/[\d.]+/g) ?? ['0', '0', '0', '0']).map(Number);
        return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
      };
      const over = (top: number[], under: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3]));
      const r = el.getBoundingClientRect();
      const stack = document.elementsFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      let bg = [0, 0, 0];
      for (const layer of stack.slice(stack.indexOf(el)).reverse()) bg = over(rgba(getComputedStyle(layer).backgroundColor), bg);
      const lum = (c: number[]) => c.map((x) => (x /= 255) <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4).reduce((s, x, i) => s + x * [0.2126, 0.7152, 0.0722][i], 0);
      const [hi, lo] = [lum(over(rgba(getComputedStyle(el).color), bg)), lum(bg)].sort((a, b) => b - a);
      const cs = getComputedStyle(el);
      return { contrast: (hi + 0.05) / (lo + 0.05), bg: cs.backgroundColor, ring: [cs.boxShadow, cs.borderColor] };
    };
    const controls = [
      ['active tab', page.getByRole('tab', { name: 'Sync' })],
      ['Sync cameras', page.locator('.sync-button')],
      ['its caret', page.getByRole('button', { name: 'Sync mode' })],
      ...tones.map((st) => [`${st} clip`, page.locator(`.tl-block.${st}`).first()] as const),
      ['audio clip', page.locator('.tl-audio-hit').first()],
    ] as const;
    await page.mouse.move(700, 890);
    const rests = [];
    for (const [, control] of controls) rests.push(await control.evaluate(paint));
    for (const [i, [what, control]] of controls.entries()) {
      const rest = rests[i];
      await control.hover();
      await expect
        .poll(async () => {
          const now = await control.evaluate(paint);
          return [now.bg, now.ring];
        }, { message: what })
        .not.toEqual([rest.bg, rest.ring]);
      const hover = await control.evaluate(paint);
      // clips keep their status colour; every control keeps readable text and shows the hover
      if (what.endsWith('clip')) expect(hover.bg, what).toBe(rest.bg);
      expect(hover.contrast, what).toBeGreaterThanOrEqual(3);
      expect([hover.bg, hover.ring], what).not.toEqual([rest.bg, rest.ring]);
    }
    await page.close();
    // fourteen hovers, each a round trip to a page that a loaded machine may draw slowly
  }, 120_000);

  it('without results: no mode menu, the button reads "Sync cameras"', async () => {
    hf().api.state.documents[P] = showDoc(P, { sync_data: { synced: false, corvane_results: [], corvane_master: 'dj', offsets: {} } });
    const page = await openSync(1);
    await page.getByRole('button', { name: 'Sync cameras' }).waitFor();
    expect(await page.getByRole('button', { name: 'Sync mode' }).count()).toBe(0);
    await page.close();
  });
});

describe('stopwatch', () => {
  const camera = (o: Record<string, unknown>) => ({
    clips_stopwatch: 4,
    placed: { stopwatch: 3, follows: 1, clock: 0 },
    manual: 0,
    candidates: [
      { device_id: 'dj', name: 'DJ Feed', fits: 4, total: 4, places: 4, duration_sec: 3_600, is_session_source: true },
      { device_id: 'room', name: 'Room Zoom', fits: 2, total: 4, places: 2, duration_sec: 3_420 },
    ],
    suggested_device_id: 'dj',
    proofs: [
      { clip_id: 'cam-b/B001.MOV', clip_name: 'B001.MOV', value_text: '00:12:07.4', t_sec: 1.25, box: [0.38, 0.33, 0.31, 0.28] },
      { clip_id: 'cam-b/B002.MOV', clip_name: 'IMG_20260601_203015_LONG.MOV', value_text: '00:31:55.0', t_sec: 0.8, box: [0.38, 0.33, 0.31, 0.28] },
    ],
    ...o,
  });

  it('three strip states, hide kept in the session, the dialog with its proof, Apply body and 409 text', async () => {
    const s = hf().api.state;
    s.sync[P].stopwatch = {
      available: true,
      scanning: false,
      unread: 0,
      cameras: [
        camera({ device_id: 'cam-b', name: 'Crowd Phone', state: 'ask' }),
        camera({ device_id: 'cam-x', name: 'Side Phone', state: 'placed', manual: 2, link: { mode: 'recording', recording_device_id: 'room', recording_name: 'Room Zoom', nudge_frames: 0 } }),
        camera({ device_id: 'cam-y', name: 'Bar Phone', state: 'manual', link: { mode: 'manual' } }),
      ],
    };
    const page = await openSync(1);
    await page.getByText('Which recording is it?').waitFor();
    expect(await page.locator('.sw-row').allTextContents()).toEqual([
      'Stopwatch found on 4 clips of Crowd Phone. Which recording is it?Choose recording',
      'Stopwatch: 4 clips of Side Phone placed with Room Zoom. 2 moved by hand stay where you put them.Change×',
      'Stopwatch: Bar Phone clips are placed by hand.Change×',
    ]);
    await page.getByRole('button', { name: 'Hide stopwatch notice for Bar Phone' }).click();
    await expect.poll(() => page.locator('.sw-row').count()).toBe(2);
    // kept through a reload of the page (the same session)
    await page.reload();
    await page.getByRole('button', { name: new RegExp('Docks') }).click();
    await page.getByRole('tab', { name: /^Sync/ }).click();
    await page.getByText('Which recording is it?').waitFor();
    expect(await page.locator('.sw-row').count()).toBe(2);
    // the linked camera: Apply, the stepper stops at +30
    await page.locator('.sw-row', { hasText: 'Side Phone' }).getByRole('button', { name: 'Change' }).click();
    const dialog = page.getByRole('dialog', { name: 'Whose stopwatch is this?' });
    await dialog.waitFor();
    await dialog.locator('.sw-frame img').evaluate((img: HTMLImageElement) => img.decode());
    await settle(page);
    await page.screenshot({ path: join(SHOTS, 'sync-stopwatch-dialog.png') });
    expect(await dialog.getByRole('radio', { name: /Room Zoom/ }).getAttribute('aria-checked')).toBe('true');
    for (let i = 0; i < 31; i++) await dialog.getByRole('button', { name: 'One frame later' }).click({ force: true });
    await expect.poll(() => dialog.locator('output').textContent()).toBe('+30 frames');
    await dialog.getByRole('button', { name: 'Next clip' }).click();
    await dialog.getByText('read 0.8 s into IMG_…5_LONG.MOV').waitFor();
    expect(await dialog.getByText('Clip 2 of 2').count()).toBe(1);
    s.sync[P].link = { status: 409, body: { detail: 'busy' } };
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.getByText('A sync is running. Try again when it finishes.').waitFor();
    s.sync[P].link = { status: 200, body: { ok: true } };
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    const links = logged(`${base}/corvane/stopwatch/link`).map((r) => r.body);
    expect(links.at(-1)).toEqual({ project_instance: instance(P), device_id: 'cam-x', mode: 'recording', recording_device_id: 'room', nudge_frames: 30 });
    // a new session shows it again
    await page.close();
    const fresh = await openSync(1);
    await fresh.getByText('Stopwatch: Bar Phone clips are placed by hand.').waitFor();
    await fresh.close();
  });

  it('unread clips are scanned once; the reads go on while scanning, then the notice shows', async () => {
    const s = hf().api.state;
    s.sync[P].stopwatch = { available: true, scanning: false, unread: 3, cameras: [camera({ device_id: 'cam-b', name: 'Crowd Phone', state: 'ask' })] };
    s.sync[P].scanOnScan = 2;
    const page = await openSync(1);
    await page.getByText('Which recording is it?').waitFor();
    // (the frame reads the same status for its own count, so only the scan is counted exactly)
    await until(() => s.sync[P].scanReads === 0);
    // the read after the scan's last one (SCAN_POLL_MS on) answers it done: the page ends its
    // scan there, and what it does then has reached the stand-in after a round trip
    const reads = () => logged(`${base}/corvane/stopwatch`).length;
    const seen = reads();
    await until(() => reads() > seen);
    await roundTrip(page);
    expect(logged(`${base}/corvane/stopwatch/scan`).length).toBe(1);
    await page.close();
  });

  it('a recording that is not a candidate yet: the dialog closes, a smart run, then the dialog again with it selected', async () => {
    const s = hf().api.state;
    const ask = camera({ device_id: 'cam-b', name: 'Crowd Phone', state: 'ask', suggested_device_id: null });
    s.sync[P].stopwatch = { available: true, scanning: false, unread: 0, cameras: [ask] };
    s.sync[P].sourceLink = { status: 200, body: { source: { device_id: 'zoom2', kind: 'audio' } } };
    const page = await openSync(1, { bridge: { pick_native_paths: { value: ['/Volumes/REC/ZOOM0002'] } } });
    await page.getByRole('button', { name: 'Choose recording' }).click();
    const dialog = page.getByRole('dialog', { name: 'Whose stopwatch is this?' });
    await dialog.getByRole('button', { name: 'Add a recording…' }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(() => logged(`${base}/corvane/run`).length === 1);
    expect(logged(`${base}/corvane/run`)[0].body).toMatchObject({ mode: 'smart' });
    s.sync[P].stopwatch.cameras = [{ ...ask, candidates: [...(ask.candidates as object[]), { device_id: 'zoom2', name: 'Zoom 2', fits: 4, total: 4, places: 4, duration_sec: 600 }] }];
    hf().api.sync.finishRun(P, 200, { run_id: 'r20', state: 'done', results_count: 0 });
    await dialog.waitFor();
    expect(await dialog.getByRole('radio', { name: /Zoom 2/ }).getAttribute('aria-checked')).toBe('true');
    await page.close();
  });

  it('"Add a recording…" through the picker; a 409 reuses the linked source and selects it', async () => {
    const s = hf().api.state;
    const ask = camera({ device_id: 'cam-b', name: 'Crowd Phone', state: 'ask', suggested_device_id: null });
    s.sync[P].stopwatch = { available: true, scanning: false, unread: 0, cameras: [ask] };
    s.sync[P].sourceLink = { status: 409, body: { detail: { code: 'already_linked', already_linked_source: { device_id: 'room', kind: 'audio' } } } };
    const page = await openSync(1, { bridge: { pick_native_paths: { value: ['/Volumes/REC/ZOOM0001'] } } });
    await page.getByRole('button', { name: 'Choose recording' }).click();
    const dialog = page.getByRole('dialog', { name: 'Whose stopwatch is this?' });
    await dialog.waitFor();
    expect(await dialog.getByRole('button', { name: 'Place clips' }).isDisabled()).toBe(true);
    // arrows wrap through the choices
    await focusOn(dialog.getByRole('radio').first());
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => dialog.getByRole('radio', { name: /place these clips by hand/ }).getAttribute('aria-checked')).toBe('true');
    expect(await dialog.getByRole('button', { name: 'Confirm' }).count()).toBe(1);
    await dialog.getByRole('button', { name: 'Add a recording…' }).click();
    await until(() => logged(`${base}/sources/link`).length === 1);
    expect(logged(`${base}/sources/link`)[0].body).toEqual({ path: '/Volumes/REC/ZOOM0001', project_instance: instance(P) });
    await page.waitForFunction(() => document.querySelector('[role="radio"][data-choice="room"]')?.getAttribute('aria-checked') === 'true');
    await dialog.getByRole('button', { name: 'Place 2 clips' }).waitFor();
    await page.close();
  });
});
