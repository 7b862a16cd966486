// The Sync clip review on the built bundle: keys through the override queue (held answers),
// reset and undo, a failed save kept on screen and sent again, a nudge waiting at close.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { bridgeCalls, FAKE_ENGINE, harnessForFile, SHOTS, until, focusOn } from './harness';
import { peaksFor, SHOW_CLIPS, SHOW_POSITIONS, SHOW_RESULTS, showDoc } from './syncFixtures';

const hf = harnessForFile();

// 125 BPM from 0: a beat every 0.48 s, a downbeat every 1.92 s, weak from 30 s, a drop at 24 s
const BEATS = Array.from({ length: 200 }, (_, i) => Math.round(i * 0.48 * 1000) / 1000);
const GRID = {
  beats: BEATS,
  downbeats: BEATS.filter((_, i) => i % 4 === 0),
  tempo_curve: [{ t: 0, bpm: 125 }],
  regions: [
    { start: 0, end: 30, state: 'good' },
    { start: 30, end: 96, state: 'weak' },
  ],
  blocks: { bars16: [0, 30.72, 61.44] },
  drops: [24],
  confidence: 0.8,
};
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
    peaks: peaksFor({ 'dj/__master__': { seconds: 3_600, mode: 'ready' }, 'cam-a/A001.MP4': { seconds: 600, mode: 'ready' } }),
    beatgrids: { 'dj/__master__': { grid: GRID }, 'cam-a/A001.MP4': { grid: { ...GRID, confidence: 0.2 } } },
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

async function openReview(bridge?: Record<string, unknown>): Promise<Page> {
  const page = await hf().newPage({ viewport: { width: 1440, height: 900 }, ...(bridge ? { bridge: { replies: bridge } } : {}) });
  page.setDefaultTimeout(30_000);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(hf().pageUrl);
  await page.getByRole('button', { name: /Review Night/ }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Sync/ }).click();
  await page.locator('[data-clip="cam-a/A001.MP4"]').click();
  await page.locator('.review-body').waitFor();
  await focusOn(page.locator('.review-body'));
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
    await expect.poll(() => offset(page)).toBe('OFFSET +3 fr (+0.120s)');
    await until(() => overrides().length === 1);
    hf().api.audio.release('override');
    await until(() => overrides().length === 2);
    hf().api.audio.release('override');
    expect(overrides()).toEqual([501, 503]);
    // the beat layer over both lanes, the weak clip grid's pill and the tempo at the playhead
    await page.keyboard.press('b');
    await page.locator('.beat-mark').first().waitFor();
    expect(await page.locator('.review-pills').innerText()).toContain('125.0 BPM');
    expect(await page.locator('.review-pills').innerText()).toContain('clip beats weak');
    await page.locator('.lane-wave').first().waitFor();
    await expect.poll(() => page.locator('.lane-note').count()).toBe(0);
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
    await page.locator('.review-error').getByRole('button', { name: 'Retry' }).click();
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

  it('the whole-reference strip centres on a click and steps with its keys', async () => {
    const page = await openReview();
    const strip = page.getByRole('slider', { name: 'Overview' });
    const box = (await strip.boundingBox())!;
    // the strip spans the DJ feed's hour: its middle is 30:00
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => page.locator('.review-foot').innerText()).toContain('REFERENCE 30:00.');
    await strip.press('Home');
    await expect.poll(() => page.locator('.review-foot').innerText()).toContain('REFERENCE 0:04.000');
    await strip.press('ArrowRight');
    await expect.poll(() => page.locator('.review-foot').innerText()).toContain('REFERENCE 0:08.000');
    await strip.press('PageDown');
    await expect.poll(() => page.locator('.review-foot').innerText()).toContain('REFERENCE 6:08.000');
    await page.close();
  });

  it('plays the two files from the window centre when there is no native engine', async () => {
    hf().api.state.audio[P] = { wavSeconds: 30, mix: { channels: {} } };
    const page = await openReview();
    // where each element starts is read in the page as it starts playing, against the page's clock
    // (each event's time stamp) from the key press (a busy machine may show the Pause frame seconds
    // later, the audio playing on)
    type Starts = { spaceAt?: number; starts: [string, number, number][] };
    await page.evaluate(() => {
      const w = window as unknown as Starts;
      w.starts = [];
      document.addEventListener('keydown', (e) => { if (e.code === 'Space') w.spaceAt ??= e.timeStamp; }, { capture: true });
      document.addEventListener('playing', (e) => {
        const a = e.target as HTMLAudioElement;
        w.starts.push([a.src, a.currentTime, (e.timeStamp - w.spaceAt!) / 1000]);
      }, { capture: true });
    });
    await page.keyboard.press('Space');
    // the positions are read in the page in the frame the Pause button shows
    const times = (await (
      await page.waitForFunction(
        () => {
          const shown = [...document.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') ?? b.textContent ?? '').trim() === 'Pause');
          return shown && [...document.querySelectorAll('[data-testid="review-audio"] audio')].map((e) => [(e as HTMLAudioElement).src, (e as HTMLAudioElement).currentTime]);
        },
        undefined,
        { polling: 'raf' },
      )
    ).jsonValue()) as [string, number][];
    await expect.poll(() => page.getByRole('button', { name: 'Pause' }).count()).toBe(1);
    // the window centre is 22 s: the reference (the master, from 0) at 22 s, the clip (placed at 20 s) at 2 s
    expect(times.map(([src]) => decodeURIComponent(new URL(String(src)).pathname).split('/corvane/audio/')[1])).toEqual(['dj/__master__', 'cam-a/A001.MP4']);
    // each element starts where it was placed: at its first 'playing' it is there or later, and no
    // further on than the time since the key press allows
    const starts = (await (
      await page.waitForFunction(() => {
        const { starts } = window as unknown as Starts;
        return starts.length >= 2 && starts;
      })
    ).jsonValue()) as Starts['starts'];
    for (const [src, at] of [[times[0][0], 22], [times[1][0], 2]] as const) {
      const [, position, elapsed] = starts.find(([s]) => s === src)!;
      expect(position).toBeGreaterThanOrEqual(at - 0.01);
      expect(position - elapsed).toBeLessThan(at + 0.1);
    }
    expect(Number(times[0][1])).toBeGreaterThanOrEqual(22);
    // two media elements started together each run on their own clock: read in one frame, they
    // stay within a few frames of the clip's 20 s placement
    expect(Math.abs(Number(times[1][1]) - (Number(times[0][1]) - 20))).toBeLessThan(0.15);
    await page.keyboard.press('Space');
    await page.close();
  });

  it('plays natively through the ad hoc timeline: conform first, preparing, then playable up to the prepared end', async () => {
    const S = 48_000;
    const clip = (start: number, seconds: number) => ({ path: '/c/x.raw', start_sample: start * S, src_offset_sample: 0, length_samples: seconds * S, channels: 2, format: 's24le', state: 'ready' });
    Object.assign(hf().api.state.review!, {
      timeline: {
        sample_rate: 48_000,
        lanes: [
          { lane_id: 1, device_id: 'dj', kind: 'audio', clips: [clip(0, 3600)] },
          { lane_id: 2, device_id: 'cam-a', kind: 'audio', clips: [clip(20, 600)] },
        ],
      },
      listen: [
        { status: 'preparing', retry_after_ms: 1_500 },
        { status: 'playable', play_start_sample: 22 * S, play_end_sample: 32 * S, available_end_sample: 27 * S },
      ],
    });
    const page = await openReview(FAKE_ENGINE);
    const adhoc = () => hf().api.state.log.filter((r) => r.path === `${base}/engine/timeline/adhoc`).map((r) => r.body as Record<string, any>);
    await until(() => adhoc().length === 1);
    expect(adhoc()[0]).toEqual({ overrides: [{ clip_id: adhoc()[0].overrides[0].clip_id, offset_override_sec: 20 }], reference_device_id: 'dj', conform: true, review_at_sec: 22 });
    await page.keyboard.press('Space');
    await expect.poll(() => page.getByTestId('engine-pill').innerText()).toBe('Preparing audio…');
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.review-dialog').screenshot({ path: join(SHOTS, 'review-native.png') });
    const first = adhoc().find((b) => b.listen_context_id)!;
    expect(first).toMatchObject({ conform: false, listen_sequence: 1, listen_playing: true, listen_position_samples: 22 * S });
    const calls = async (cmd: string) => (await bridgeCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
    // the page asks again after the 1.5 s the backend named (real time): longer than a poll's default second
    await expect.poll(async () => (await calls('engine_play')).length).toBe(1);
    expect(await calls('engine_locate')).toEqual([{ samples: 22 * S }]);
    expect((await calls('engine_stop_at')).at(-1)).toEqual({ samples: 27 * S });
    expect(adhoc().filter((b) => b.listen_context_id).map((b) => [b.listen_context_id === first.listen_context_id, b.listen_sequence])).toEqual([
      [true, 1],
      [true, 2],
    ]);
    // the review mix: both lanes at half (−6 dB), split apart
    const channels = (await calls('engine_set_channel')) as { lane_id: number; params: { gain_db: number; pan: number; fold_mono: boolean } }[];
    expect(channels.map((c) => [c.lane_id, c.params.gain_db.toFixed(2), c.params.pan, c.params.fold_mono])).toEqual([
      [1, '-6.02', -1, true],
      [2, '-6.02', 1, true],
    ]);
    await page.keyboard.press('Space');
    await until(() => adhoc().some((b) => b.listen_release));
    expect(adhoc().at(-1)).toEqual({ overrides: [], listen_context_id: first.listen_context_id, listen_sequence: 3, listen_release: true });
    await page.close();
  });

  it("Shift+arrows jump to the reference's beats; a drag of the clip lane saves once, on release", async () => {
    const page = await openReview();
    await expect.poll(() => page.locator('.review-pills').innerText()).toContain('125.0 BPM');
    // the clip starts at 20.00 s (frame 500): the next beat is 20.16 s (frame 504), the one before 20.16 − ½ frame is 19.68 s
    await page.keyboard.press('Shift+ArrowRight');
    await until(() => overrides().length === 1);
    await page.keyboard.press('Shift+ArrowLeft');
    await until(() => overrides().length === 2);
    expect(overrides()).toEqual([504, 492]);
    const lane = (await page.locator('.clip-lane').boundingBox())!;
    const width = (await page.locator('.review-lanes').boundingBox())!.width;
    await page.mouse.move(lane.x + lane.width / 2, lane.y + lane.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 5; i++) await page.mouse.move(lane.x + lane.width / 2 + i * 20, lane.y + lane.height / 2);
    await page.mouse.up();
    await until(() => overrides().length === 3);
    expect(overrides()[2]).toBe(492 + Math.round((100 * 25 * 8) / width));
    await page.close();
  });

  it('an engine that cannot load the review falls back to the files and says so', async () => {
    hf().api.state.audio[P] = { wavSeconds: 30, mix: { channels: {} } };
    hf().api.state.review!.timeline = { sample_rate: 48_000, lanes: [{ lane_id: 1, device_id: 'dj', kind: 'audio', clips: [] }] };
    const page = await openReview({ ...FAKE_ENGINE, engine_load_timeline: { reject: 'timeline illeggibile' } });
    await page.keyboard.press('Space');
    await expect.poll(() => page.locator('.review-note').innerText()).toBe('engine unavailable for this clip, using the files');
    await page.keyboard.press('Space');
    await expect.poll(() => page.locator('[data-testid="review-audio"] audio').evaluateAll((els) => els.filter((e) => !(e as HTMLAudioElement).paused).length)).toBe(2);
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.review-dialog').screenshot({ path: join(SHOTS, 'review-files.png') });
    await page.keyboard.press('Space');
    await page.close();
  });
});
