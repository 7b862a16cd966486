// The Audio page on the built bundle: the fixture project "Night" on the fake native engine
// and on the web-view fallback; fader, undo, enabling a channel, the 44,100 Hz refusal, listen
// requests held, Now Playing, measure, render, the quit flush and the DJ feed.
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import { bridgeCalls, drawn, FAKE_ENGINE as ENGINE, harnessForFile, holdClock, roundTrip, SHOTS, until, focusOn } from './harness';

const hf = harnessForFile();
const P = 'Night';
const base = `/api/projects/${P}`;

beforeEach(() => {
  seedNight(hf().api.state);
  hf().api.state.features = { autoReframe: false, crowd: false };
  hf().api.state.albums = [];
});


/**
 * 1440×900, reduced motion, "Night" open on Audio; `bridge` installs the fake desktop program;
 * the tour counts every chapter and moment as seen but those in `unseen`.
 */
async function openAudio(opts: { bridge?: Record<string, unknown> | null; unseen?: string[]; clock?: boolean; viewport?: { width: number; height: number } } = {}): Promise<Page> {
  const h = hf();
  const bridge = opts.bridge === undefined ? ENGINE : opts.bridge;
  const page = await h.newPage({ viewport: opts.viewport ?? { width: 1440, height: 900 }, tour: opts.unseen && { unseen: opts.unseen }, ...(bridge ? { bridge: { replies: bridge } } : {}) });
  page.setDefaultTimeout(30_000);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  // a page clock of its own (running on as the real one), which a case may hold and run on
  if (opts.clock) await page.clock.install();
  await page.goto(h.pageUrl);
  await enterAudio(page);
  return page;
}

/** Opens "Night" from Home and goes to its Audio tab. */
async function enterAudio(page: Page): Promise<void> {
  await page.getByRole('button', { name: /Night/ }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Audio/ }).click();
  await page.locator('[data-screen="audio"]').waitFor();
  await page.locator('.strip').first().waitFor();
}

const logged = (path: string, method?: string) => hf().api.state.log.filter((r) => r.path === path && (!method || r.method === method));
const calls = async (page: Page, cmd: string) => (await bridgeCalls(page)).filter((c) => c.cmd === cmd);
/** Waits for a read of the project that arrived after log entry `mark` (the backend had the move by then). */
const readSince = (mark: number) => until(() => hf().api.state.log.slice(mark).some((r) => r.path === base && r.method === 'POST'));
/** The element's box once it is laid out (a re-render after a read may replace it for a moment). */
async function boxOf(l: Locator): Promise<{ x: number; y: number; width: number; height: number }> {
  let box: Awaited<ReturnType<Locator['boundingBox']>> = null;
  await expect.poll(async () => (box = await l.boundingBox())).not.toBeNull();
  return box!;
}

describe('Audio page on the native engine', () => {
  it('plays: one load, a channel per lane and the master; a fader drag sends channel commands and one PUT after release', async () => {
    const page = await openAudio({ clock: true });
    await page.getByRole('button', { name: 'Play' }).first().click();
    await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(1);
    expect(await calls(page, 'engine_load_timeline')).toHaveLength(1);
    const channels = await calls(page, 'engine_set_channel');
    expect(channels.map((c) => (c.args as { lane_id: number }).lane_id).sort()).toEqual([1, 2, 3]);
    expect(await calls(page, 'engine_set_master')).toHaveLength(1);
    expect((await calls(page, 'engine_locate'))[0].args).toEqual({ samples: 0 });

    const before = (await calls(page, 'engine_set_channel')).length;
    const fader = page.getByRole('slider', { name: 'Desk L fader' });
    const box = (await fader.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + i * 3);
    await page.mouse.up();
    await until(() => logged(`${base}/mix`, 'PUT').length === 1);
    const moved = (await calls(page, 'engine_set_channel')).length - before;
    expect(moved).toBeGreaterThanOrEqual(5);
    expect(await calls(page, 'engine_load_timeline')).toHaveLength(1);
    // the page's timers that were still due fire as its clock runs on, held still meanwhile
    await holdClock(page);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    await page.clock.resume();
    expect(logged(`${base}/mix`, 'PUT')).toHaveLength(1);
    const saved = (logged(`${base}/mix`, 'PUT')[0].body as { document: { channels: Record<string, { gain_db: number; preset: string }> } }).document;
    expect(saved.channels.desk.gain_db).toBeLessThan(0);
    expect(saved.channels.desk.preset).toBe('modified');

    // undo saves at once
    await page.locator('.mix-console').hover();
    await page.keyboard.press('Control+z');
    await until(() => logged(`${base}/mix`, 'PUT').length === 2);
    expect((logged(`${base}/mix`, 'PUT')[1].body as { document: { channels: { desk: { gain_db: number } } } }).document.channels.desk.gain_db).toBe(0);
    await page.close();
  });

  it('keys are undoable: each press on a fader is one step, a held key on a slider or an EQ pin one gesture; undo saves the values back', async () => {
    const page = await openAudio();
    type Channel = { gain_db: number; pan: number; trim_db: number; eq: { gain_db?: number }[] };
    const saved = () => (logged(`${base}/mix`, 'PUT').at(-1)?.body as { document: { channels: Record<string, Channel> } } | undefined)?.document.channels;
    const hold = async (key: string, repeats: number) => {
      for (let i = 0; i <= repeats; i++) await page.keyboard.down(key);
      await page.keyboard.up(key);
    };
    const undo = () => page.keyboard.press('Control+z');

    // three presses: one save, then three undo steps
    await focusOn(page.getByRole('slider', { name: 'Desk L fader' }));
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await until(() => saved()?.desk.gain_db === 1.5);
    for (const gain of [1, 0.5, 0]) {
      await undo();
      await until(() => saved()?.desk.gain_db === gain);
    }
    // held keys on the fader and the pan: one step each
    await hold('ArrowLeft', 3);
    await focusOn(page.getByRole('slider', { name: 'Desk L pan' }));
    await hold('ArrowRight', 3);
    await until(() => saved()?.desk.gain_db === -2 && saved()?.desk.pan === 0.2);
    await undo();
    await until(() => saved()?.desk.pan === 0 && saved()?.desk.gain_db === -2);
    await undo();
    await until(() => saved()?.desk.gain_db === 0);

    // in the channel editor: the trim and a pin held, then both undone in two steps
    await page.getByRole('button', { name: 'Edit Cam A' }).click();
    await focusOn(page.locator('.eq-trim input'));
    await hold('ArrowRight', 2);
    await focusOn(page.locator('.eq-pin[data-band="0"]'));
    await hold('ArrowUp', 1);
    await until(() => saved()?.camA.trim_db === 1.5 && saved()?.camA.eq[0].gain_db === 7);
    await page.keyboard.press('Escape');
    await page.locator('.eq-editor').waitFor({ state: 'detached' });
    await undo();
    await until(() => saved()?.camA.eq[0].gain_db === 6 && saved()?.camA.trim_db === 1.5);
    await undo();
    await until(() => saved()?.camA.trim_db === 0);
    await page.close();
  });

  it('screenshots: the console with a lit master meter, the EQ editor, the sticky strip', async () => {
    const page = await openAudio();
    await page.getByRole('button', { name: 'Play' }).first().click();
    await expect.poll(async () => (await calls(page, 'engine_subscribe')).length).toBe(1);
    const channel = ((await calls(page, 'engine_subscribe'))[0].args as { channel: string }).channel;
    await page.evaluate((id) => {
      const f = (window as unknown as { __fake: { send(c: string, m: unknown): boolean } }).__fake;
      for (let i = 1; i < 6; i++)
        f.send(id, { type: 'engine.meters', seq: i, lanes: [[1, 0.5, 0.5, 0.25, 0.25], [3, 0.3, 0.2, 0.1, 0.1]], master: [i === 5 ? 1.0 : 0.5, 0.5, 0.25, 0.25] });
    }, channel);
    await page.evaluate(() => document.fonts.ready);
    await drawn(page);
    await page.screenshot({ path: join(SHOTS, 'audio-console.png') });
    await page.locator('.sticky-strip').screenshot({ path: join(SHOTS, 'audio-sticky-strip.png') });
    await page.getByRole('button', { name: 'Edit Cam A' }).click();
    await page.locator('.eq-editor').waitFor();
    await drawn(page);
    await page.screenshot({ path: join(SHOTS, 'audio-eq.png') });
    const d = await page.locator('.eq-pin').count();
    expect(d).toBe(2);
    await page.close();
  });

  it('sticky strip: the DJ feed session waveform in band colours with the tempo lane; track starts moved by keys and by a drag on the beat', async () => {
    const a = hf().api.state.audio[P];
    a.moveMode = 'hold';
    const page = await openAudio();
    await until(() => logged(`${base}/corvane/peaks/desk/__master__`, 'POST').length >= 1);
    await until(() => logged(`${base}/corvane/beatgrid-bands/__session__`).length >= 1);
    expect(logged(`${base}/corvane/peaks/desk/__master__`, 'POST')[0].query).toMatchObject({ level: 'coarse', allow_pending: 'true' });
    const wave = page.locator('.sticky-strip .session-wave canvas');
    // the bands are asked for as many points as the canvas has columns (again after a resize)
    await expect
      .poll(async () => logged(`${base}/corvane/beatgrid-bands/__session__`).at(-1)!.query.target_points === String(await wave.evaluate((c) => (c as HTMLCanvasElement).width)))
      .toBe(true);
    // 10 s after the drop at 180 s the low band colours the column blue; the tempo lane is labelled
    await expect
      .poll(() =>
        wave.evaluate((c) => {
          const cv = c as HTMLCanvasElement;
          const [r, , b] = cv.getContext('2d')!.getImageData(Math.round((190 / 900) * cv.width), cv.height / 2, 1, 1).data;
          return b - r;
        }),
      )
      .toBeGreaterThan(100);
    expect(await page.locator('.sticky-strip .tempo-lane').textContent()).toContain('126.0');

    // keys: the first move is held, a second waits and goes out from where the first left the track
    const marker = page.getByRole('slider', { name: 'Start of Second Wind' });
    await focusOn(marker);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    await until(() => logged(`${base}/move-track`).length === 1);
    expect(await marker.getAttribute('aria-valuenow')).toBe('241.1');
    hf().api.audio.release('move-track');
    await until(() => logged(`${base}/move-track`).length === 2);
    hf().api.audio.release('move-track');
    const answered = hf().api.state.log.length;
    expect(logged(`${base}/move-track`).map((r) => r.body)).toEqual([
      { start_time: 240, new_start_time: 241 },
      { start_time: 241, new_start_time: 241.1 },
    ]);
    // the project is read again and shows the track where the backend put it
    await readSince(answered);
    await expect.poll(() => page.getByRole('slider', { name: 'Start of Second Wind' }).getAttribute('aria-valuenow')).toBe('241.1');

    // a drag snaps to the nearest beat; with Shift it does not
    a.moveMode = undefined;
    const late = page.getByRole('slider', { name: 'Start of Late Hour' });
    const box = (await page.locator('.strip-timeline').boundingBox())!;
    const xOf = (t: number) => box.x + (t / 900) * box.width;
    const lb = await boxOf(late);
    await page.mouse.move(lb.x + lb.width / 2, lb.y + lb.height / 2);
    await page.mouse.down();
    await page.mouse.move(xOf(490), lb.y + lb.height / 2, { steps: 4 });
    await page.mouse.up();
    await until(() => logged(`${base}/move-track`).length === 3);
    const snapped = (logged(`${base}/move-track`)[2].body as { new_start_time: number }).new_start_time;
    expect(a.strip.grid.beats).toContain(snapped);
    expect(Math.abs(snapped - 490)).toBeLessThan(1.5);
    await readSince(hf().api.state.log.map((r) => r.path).lastIndexOf(`${base}/move-track`) + 1);
    await expect.poll(() => late.getAttribute('aria-valuenow')).toBe(String(snapped));
    const lb2 = await boxOf(late);
    await page.mouse.move(lb2.x + lb2.width / 2, lb2.y + lb2.height / 2);
    await page.keyboard.down('Shift');
    await page.mouse.down();
    await page.mouse.move(xOf(470), lb2.y + lb2.height / 2, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    await until(() => logged(`${base}/move-track`).length === 4);
    const free = (logged(`${base}/move-track`)[3].body as { start_time: number; new_start_time: number });
    expect(free.start_time).toBe(snapped);
    expect(a.strip.grid.beats).not.toContain(free.new_start_time);
    await page.close();
  });

  it('sticky strip transport: a track plays from its first drop, a second click pauses; the position bar locates while paused by its keys', async () => {
    const page = await openAudio();
    await page.getByRole('button', { name: 'Second Wind' }).click();
    await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(1);
    expect((await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: 300 * 48_000 });
    await page.getByRole('button', { name: 'Second Wind' }).click();
    await expect.poll(async () => (await calls(page, 'engine_pause')).length).toBe(1);
    const bar = page.getByRole('slider', { name: 'Position' });
    await focusOn(bar);
    await page.keyboard.press('End');
    await expect.poll(async () => (await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: 900 * 48_000 });
    await page.keyboard.press('Home');
    await expect.poll(async () => (await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: 0 });
    expect(await calls(page, 'engine_play')).toHaveLength(1);
    // a drag along the bar scrubs
    const box = (await bar.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height - 4);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height - 4, { steps: 3 });
    await page.mouse.up();
    await expect.poll(async () => (await calls(page, 'engine_scrub')).length).toBeGreaterThanOrEqual(1);
    const last = (await calls(page, 'engine_scrub')).at(-1)!.args as { samples: number };
    expect(Math.abs(last.samples / 48_000 - 540)).toBeLessThan(5);
    await page.close();
  });

  it('readiness: a deferred preparation says why over the waveform, in the tempo lane and under the strip', async () => {
    const a = hf().api.state.audio[P];
    a.strip = { ...a.strip, grid: undefined };
    a.warmup = [{ running: false, queued: 1, done: 0, total: 2, deferred_reason: 'disk' }];
    delete a.strip.seconds;
    const page = await openAudio();
    await expect.poll(() => page.locator('.audio-notes').innerText()).toContain('Audio prep is waiting for other work on this disk.');
    expect(await page.locator('.sticky-strip .tempo-lane').textContent()).toBe('Beat grid is waiting for other work on this disk.');
    expect(await page.locator('.sticky-strip .session-wave-text').innerText()).toBe('Audio prep is waiting for other work on this disk.');
    await until(() => logged(`${base}/corvane/audio/warmup`, 'POST').length >= 1);
    // a preparation with nothing to do and no grid yet
    a.warmup = [{ running: false, queued: 0, done: 0, total: 0 }];
    await page.reload();
    await enterAudio(page);
    await expect.poll(() => page.locator('.audio-notes').innerText()).toContain('No audio prepared yet.');
    expect(await page.locator('.sticky-strip .tempo-lane').textContent()).toBe('Beat grid not ready.');
    await page.close();
  });

  it('mixer: the crowd bus strip to the engine and the save, its stalled reason; the preset chip undo; a camera distance hint; the spectrum while playing', async () => {
    hf().api.state.features = { autoReframe: false, crowd: true };
    hf().api.state.audio[P].distance.camB = 500;
    const withBed = {
      ...ENGINE,
      engine_load_timeline: {
        fn: `(a) => { const t = JSON.parse(a.json); const lanes = t.lanes.map((l) => ({ lane_id: l.lane_id, device_id: l.device_id, state: 'ready', avail_samples: 0, xruns: 0, error: null })); lanes.push({ lane_id: 4294967295, device_id: '__crowd_bed__', state: 'ready', avail_samples: 0, xruns: 0, error: null }); return { generation: 'g1', lanes, swapped: [], reopened: [] }; }`,
      },
    };
    const page = await openAudio({ bridge: withBed });
    await expect.poll(() => page.locator('[data-device="camA"] .strip-hint').innerText()).toBe('In the crowd');
    expect(await page.locator('[data-device="camA"] .strip-hint').getAttribute('title')).toBe('Distance hint: near (confidence 82%)');
    expect(await page.locator('[data-device="camB"] .strip-hint').count()).toBe(0);

    // the bus fader: previewed on the engine's master bus, saved once; solo too
    await page.getByRole('button', { name: 'Play' }).first().click();
    await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(1);
    const bus = page.getByRole('slider', { name: 'Crowd bus fader' });
    await focusOn(bus);
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await expect.poll(async () => (await calls(page, 'engine_set_master')).at(-1)?.args).toEqual({ params: { bed_bus_gain_db: -2, bed_bus_solo: false } });
    await page.getByRole('button', { name: 'Crowd bus solo' }).click();
    await expect.poll(async () => (await calls(page, 'engine_set_master')).at(-1)?.args).toEqual({ params: { bed_bus_gain_db: -2, bed_bus_solo: true } });
    const crowdSaved = () => logged(`${base}/mix`, 'PUT').map((r) => (r.body as { document: { crowd: { bus_gain_db: number; bus_solo: boolean } } }).document.crowd);
    await until(() => crowdSaved().some((c) => c.bus_gain_db === -2 && c.bus_solo));

    // a bus that cannot read its samples says why
    const channel = ((await calls(page, 'engine_subscribe'))[0].args as { channel: string }).channel;
    const send = (m: unknown) => page.evaluate(([id, msg]) => (window as unknown as { __fake: { send(c: string, m: unknown): boolean } }).__fake.send(id as string, msg), [channel, m] as const);
    await send({ type: 'engine.lane', lane_id: 4294967295, state: 'volume' });
    await expect.poll(() => page.locator('.bus-strip .strip-badge').innerText()).toBe("the drive with the samples isn't mounted");

    // the header spectrum draws the master's bands while playing
    await send({ type: 'engine.meters', seq: 1, lanes: [], master: [0.5, 0.5, 0.2, 0.2], bands: Array.from({ length: 64 }, (_, i) => Math.max(0, Math.round(230 - i * 3 + 25 * Math.sin(i / 2)))) });
    await expect
      .poll(() =>
        page.locator('.mix-spectrum').evaluate((c) => {
          const cv = c as HTMLCanvasElement;
          const d = cv.getContext('2d')!.getImageData(0, 0, cv.width, cv.height).data;
          let lit = 0;
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
          return lit;
        }),
      )
      .toBeGreaterThan(500);
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.mix-console').screenshot({ path: join(SHOTS, 'audio-mixer-crowd.png') });

    // a role on a hand-tuned strip sets the venue preset; the chip's Undo brings the tuning back
    await page.getByRole('button', { name: 'Pause' }).first().click();
    await page.locator('[data-device="camA"] .strip-role').selectOption('ambient');
    await expect.poll(() => page.locator('.mix-chip').innerText()).toContain('Preset set to Club room');
    await page.locator('.mix-head').screenshot({ path: join(SHOTS, 'audio-preset-chip.png') });
    await page.locator('.mix-chip').getByRole('button', { name: 'Undo' }).click();
    const camA = () => logged(`${base}/mix`, 'PUT').map((r) => (r.body as { document: { channels: { camA: Record<string, unknown> } } }).document.channels.camA);
    await until(() => camA().some((c) => c.role === 'ambient' && c.preset === 'modified'));
    expect(camA().find((c) => c.role === 'ambient' && c.preset === 'modified')).toMatchObject({ role: 'ambient', gain_db: -12, eq: [{ type: 'peaking', freq: 1000, q: 1, gain_db: 6 }, { type: 'highpass', freq: 120, q: 0.707 }] });
    expect(await page.locator('.mix-chip').count()).toBe(0);
    await page.close();
  });

  it('banger detection: live progress and matches from the live channel, sorted with placeholders, then the reloaded tracks; "Choose B" resolves with index 1', async () => {
    hf().api.state.albums = [{ id: 1, name: 'Isles' }, { id: 2, name: 'Fabric' }];
    const live = hf().api.live;
    // the live channel's messages reach the sockets open when they are sent: this page's own,
    // once the earlier cases' have closed
    await until(() => live.sockets() === 0);
    const page = await openAudio({ unseen: ['setlist.first-matches'] });
    await page.getByRole('tab', { name: 'Bangers' }).click();
    await page.getByRole('button', { name: 'Rescan' }).click();
    await until(() => logged(`${base}/detect-tracks`, 'POST').length === 1);
    expect(logged(`${base}/detect-tracks`, 'POST')[0].body).toMatchObject({ audio_source: 'desk', source_type: 'audio', threshold: 0.6, album_ids: null });
    await until(() => live.sockets() === 1);
    live.wsPush({ type: 'track_progress', processed: 0, total: 5, reset: true });
    await expect.poll(() => page.locator('.bangers-progress').innerText()).toContain('0 / 5 tracks');
    expect(await page.locator('.track-row.placeholder').count()).toBe(8);
    const matches = [
      { title: 'Night Drive', artist: 'DJ Two', start_time: 300, end_time: 420, confidence: 0.93 },
      { title: 'First Light', artist: 'DJ One', start_time: 10, end_time: 200, confidence: 0.97 },
      { title: 'Middle', artist: 'DJ Three', start_time: 200, end_time: 300, confidence: 0.62 },
    ];
    for (const m of matches) live.wsPush({ type: 'track_match', ...m });
    live.wsPush({ type: 'track_progress', processed: 3, total: 5 });
    await expect.poll(() => page.locator('.track-row:not(.placeholder) .track-title').allInnerTexts()).toEqual(['First Light', 'Middle', 'Night Drive']);
    expect(await page.locator('.track-row.placeholder').count()).toBe(5);
    // the progress is the last message: the page may show the matches before it
    await expect.poll(() => page.locator('.bangers-progress').innerText()).toContain('3 / 5 tracks');
    expect(await page.locator('.track-row .track-confidence.high').count()).toBe(2);
    // the first live matches on the Bangers tab bring the tour's moment for them
    await page.getByRole('dialog', { name: 'Tutorial' }).locator('h2', { hasText: 'A match' }).waitFor();
    await page.getByRole('button', { name: /^(Done|Skip section)$/ }).first().click();
    await page.locator('.tour-layer').waitFor({ state: 'detached' });

    // the backend keeps the matches; the finished detection reads the project again
    const doc = hf().api.state.documents[P] as { tracks: unknown[] };
    doc.tracks = matches.map((m) => ({ ...m, source: 'catalog' }));
    const reads = logged(`/api/projects/${P}`).length;
    live.wsPush({ type: 'track_detection_complete' });
    await expect.poll(() => page.locator('.track-row.placeholder').count()).toBe(0);
    await until(() => logged(`/api/projects/${P}`).length > reads);
    await expect.poll(() => page.locator('.bangers-count').innerText()).toBe('3 tracks');
    expect(await page.locator('.track-row .track-title').allInnerTexts()).toEqual(['First Light', 'Middle', 'Night Drive']);
    expect(await page.getByRole('button', { name: 'Rescan' }).isEnabled()).toBe(true);
    // the album choice: Deselect all leaves none and detection waits; Select all is every album
    const albums = page.locator('.bangers-albums');
    await albums.getByRole('button', { name: 'Deselect all' }).click();
    await expect.poll(() => albums.getByRole('checkbox', { checked: true }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Rescan' }).isDisabled()).toBe(true);
    await albums.getByRole('button', { name: 'Select all' }).click();
    await expect.poll(() => albums.getByRole('checkbox', { checked: true }).count()).toBe(2);
    await until(() => logged(`${base}/selected-albums`, 'PUT').length === 2);
    expect(logged(`${base}/selected-albums`, 'PUT').map((r) => r.body)).toEqual([{ album_ids: [] }, { album_ids: 'all' }]);

    // the pending review: its segment plays from 8:00 and stops at 12:00, then its second candidate
    await page.locator('.review-row').getByRole('button', { name: 'Play the segment 8:00 to 12:00' }).click();
    await expect.poll(async () => (await calls(page, 'engine_stop_at')).map((c) => c.args)).toContainEqual({ samples: 720 * 48_000 });
    expect((await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: 480 * 48_000 });
    // a track played next has no stop point
    await page.locator('.track-row .track-play').first().click();
    await expect.poll(async () => (await calls(page, 'engine_stop_at')).at(-1)!.args).toEqual({ samples: null });
    const gets = logged(`/api/projects/${P}`).length;
    await page.locator('.review-row').getByRole('button', { name: 'Choose B' }).click();
    await until(() => logged(`${base}/pending-reviews/r1/resolve`, 'POST').length === 1);
    expect(logged(`${base}/pending-reviews/r1/resolve`, 'POST')[0].body).toMatchObject({ chosen_index: 1 });
    await until(() => logged(`/api/projects/${P}`).length > gets);
    await page.close();
  });

  it("the tour's card on the sections lies clear of the Mix and Bangers tabs it points at, at 1024 × 700", async () => {
    const page = await openAudio({ unseen: ['setlist'], viewport: { width: 1024, height: 700 } });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    for (let i = 1; i <= 10; i++) {
      await card.locator('.tour-count', { hasText: new RegExp(`^${i} / `) }).waitFor();
      if (/sections$/.test((await card.locator('h2').textContent()) ?? '')) break;
      await page.keyboard.press('ArrowRight');
    }
    expect(await card.locator('h2').textContent()).toMatch(/sections$/);
    await expect.poll(() => page.locator('.tour-highlight').count()).toBe(1);
    const cardBox = await boxOf(card);
    const overlaps = [];
    for (const name of ['Mix', 'Bangers']) {
      const tab = await boxOf(page.getByRole('tab', { name, exact: true }));
      const apart = tab.x + tab.width <= cardBox.x || cardBox.x + cardBox.width <= tab.x || tab.y + tab.height <= cardBox.y || cardBox.y + cardBox.height <= tab.y;
      if (!apart) overlaps.push(name);
    }
    expect(overlaps).toEqual([]);
    await page.screenshot({ path: join(SHOTS, 'audio-tour-sections.png') });
    await page.close();
  });

  it('refuses a 44,100 Hz timeline with its text and never plays', async () => {
    hf().api.state.audio[P].timelineRate = 44_100;
    const page = await openAudio();
    await page.getByRole('button', { name: 'Play' }).first().click();
    // said once, by the header's health badge
    await expect.poll(() => page.locator('.audio-health').innerText()).toContain(
      "The mix has a sample rate the native audio engine can't play, so it wasn't loaded. Please report a bug.",
    );
    expect(await page.locator('.mix-status').innerText()).not.toContain('sample rate');
    expect(await calls(page, 'engine_play')).toHaveLength(0);
    await page.close();
  });

  it('falls back to the browser player when engine_play fails', async () => {
    const page = await openAudio({ bridge: { ...ENGINE, engine_play: { reject: 'device gone' } } });
    await page.getByRole('button', { name: 'Play' }).first().click();
    await expect.poll(() => page.locator('.audio-page').innerText()).toContain(
      'The native audio engine stopped responding, so playback switched to the browser engine. Restart Ruxo to use it again.',
    );
    expect(await page.evaluate(() => localStorage.getItem('quarn.audioEngine.lastFault'))).toContain('engine_play: device gone');
    // said once, where the page says how it plays
    const said = await page.locator('.audio-page').evaluate((el) =>
      [...el.querySelectorAll('*')].filter((n) => [...n.childNodes].some((c) => c.nodeType === 3 && c.textContent?.includes('stopped responding'))).map((n) => n.className || n.tagName),
    );
    expect(said).toHaveLength(1);
    await page.getByRole('button', { name: 'Play' }).first().click();
    await until(() => logged(`${base}/engine/playback/binding`, 'POST').length === 1);
    expect(logged(`${base}/mix/preview-plan`, 'POST')).toHaveLength(1);
    await until(() => logged(`${base}/corvane/audio/desk/desk1`, 'GET').length === 1);
    await page.close();
  });

  it('listen held: three seeks send two requests, the second with the newest position; pause releases', async () => {
    hf().api.state.audio[P].listenMode = 'hold';
    const page = await openAudio();
    // Room mic on: its clip is pending, so the window is not ready
    await page.getByRole('button', { name: 'Room mic on' }).click();
    await page.getByRole('button', { name: 'Play' }).first().click();
    await until(() => logged(`${base}/engine/listen`).length === 1);
    const bar = page.getByRole('slider', { name: 'Position' });
    const box = (await bar.boundingBox())!;
    for (const x of [0.2, 0.3, 0.4]) await page.mouse.click(box.x + box.width * x, box.y + box.height - 4);
    await roundTrip(page);
    expect(logged(`${base}/engine/listen`)).toHaveLength(1);
    hf().api.audio.release('listen');
    await until(() => logged(`${base}/engine/listen`).length === 2);
    const bodies = logged(`${base}/engine/listen`).map((r) => r.body as { position_samples: number; audible_lanes: string[] });
    expect(bodies[1].position_samples).toBeGreaterThan(bodies[0].position_samples);
    expect(bodies[1].audible_lanes).toContain('room');
    hf().api.audio.release('listen');
    await page.getByRole('button', { name: 'Pause' }).first().click();
    await until(() => logged(`${base}/engine/listen`).length === 3);
    expect(logged(`${base}/engine/listen`)[2].body).toMatchObject({ audible_lanes: [], generation: null, playing: false });
    hf().api.audio.release('listen');
    await page.close();
  });

  it('Now Playing: the state on play and pause, the media key toggles, Space on the body', async () => {
    const page = await openAudio();
    await page.getByRole('button', { name: 'Play' }).first().click();
    await expect.poll(async () => (await calls(page, 'media_transport_update')).map((c) => c.args)).toContainEqual({ available: true, title: 'Night', playing: true });
    await page.evaluate(() => (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake.emit('quarn://media-transport', 'toggle'));
    await expect.poll(async () => (await calls(page, 'engine_pause')).length).toBe(1);
    await page.locator('.audio-head h1').click();
    await page.keyboard.press('Space');
    await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(2);
    // a held Space toggles once
    await page.keyboard.down('Space');
    await page.keyboard.down('Space');
    await page.keyboard.down('Space');
    await page.keyboard.up('Space');
    await expect.poll(async () => (await calls(page, 'engine_pause')).length).toBe(2);
    // in a text field Space types
    await page.getByRole('button', { name: 'Edit Desk L' }).click();
    const freq = page.locator('.eq-exact input').first();
    await focusOn(freq);
    await page.keyboard.press('End');
    await page.keyboard.press('Space');
    await roundTrip(page);
    expect(await calls(page, 'engine_play')).toHaveLength(2);
    await page.close();
  });

  it('render after a failed save never reaches the backend; then an SSE run shows its progress and result', async () => {
    const a = hf().api.state.audio[P];
    // every save fails until the refusal shows: the key's own timed save may come before the
    // render's (a loaded machine takes more than its 500 ms to the press), and its failure too
    // leaves the change unsaved
    a.putMode = 500;
    const page = await openAudio();
    const pan = page.getByRole('slider', { name: 'Cam A pan' });
    await focusOn(pan);
    await page.keyboard.press('ArrowRight');
    await page.getByRole('button', { name: 'Render' }).click();
    await expect.poll(() => page.locator('.mix-render').innerText()).toContain("Couldn't save your latest changes, so the render didn't start. Try again.");
    expect(logged(`${base}/mix/render`)).toHaveLength(0);
    a.putMode = undefined;
    await page.getByRole('button', { name: 'Render' }).click();
    await until(() => logged(`${base}/mix/stream`).length === 1);
    expect(logged(`${base}/mix/render`)[0].body).toMatchObject({ outputs: 'both', loudness_lufs: -14 });
    hf().api.audio.emit(P, 'stem_progress', { device: 'Desk L', i: 1, n: 2 });
    await expect.poll(() => page.locator('.mix-render').innerText()).toContain('Rendering Desk L (1/2)…');
    a.renderStatus = { state: 'done', result: { mix_path: '/v/Night/audio-mix/Night.wav', second_pass: { integrated_lufs: -14.04, true_peak_db: -1.2 }, stems_below_db: 2.5, excluded_clips: 2 } };
    hf().api.audio.emit(P, 'mix_done', {});
    await expect.poll(() => page.locator('.mix-render').innerText()).toContain('I: -14.0 LUFS · TP: -1.2 dBTP');
    expect(await page.locator('.mix-render').innerText()).toContain('2 clips excluded (not synced)');
    await page.getByRole('button', { name: 'Reveal in file manager' }).click();
    await until(() => logged('/api/reveal-path').length === 1);
    expect(logged('/api/reveal-path')[0].body).toEqual({ path: '/v/Night/audio-mix/Night.wav' });
    await page.close();
  });

  it('render: a page reloaded mid-render picks the job up from its stored id and shows the result', async () => {
    const a = hf().api.state.audio[P];
    const page = await openAudio();
    await page.getByRole('button', { name: 'Render' }).click();
    await until(() => logged(`${base}/mix/stream`).length === 1);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('quarn.mix.renderJobId.Night')))!)).toEqual({ job_id: 'r1', project_id: 'p-night' });
    await page.reload();
    await enterAudio(page);
    await until(() => logged(`${base}/mix/stream`).length === 2);
    expect(logged(`${base}/mix/stream`)[1].query).toEqual({ job_id: 'r1' });
    expect(logged(`${base}/mix/render`, 'POST')).toHaveLength(1);
    a.renderStatus = { state: 'done', result: { second_pass: { integrated_lufs: -16.02, true_peak_db: -1.04 }, normalization: 'dynamic' } };
    hf().api.audio.emit(P, 'mix_done', {});
    await expect.poll(() => page.locator('.mix-render').innerText()).toContain('I: -16.0 LUFS · TP: -1.0 dBTP');
    expect(await page.locator('.mix-render').innerText()).toContain('Stems not level-matched to the mix (dynamic normalization)');
    expect(await page.evaluate(() => localStorage.getItem('quarn.mix.renderJobId.Night'))).toBeNull();
    await page.close();
  });

  it('render: Cancel asks the backend with the job id, and the run ends on its event', async () => {
    const page = await openAudio();
    await page.getByRole('button', { name: 'Render' }).click();
    await until(() => logged(`${base}/mix/stream`).length === 1);
    await page.locator('.mix-master').screenshot({ path: join(SHOTS, 'audio-render-cancel.png') });
    await page.locator('.mix-render').getByRole('button', { name: 'Cancel' }).click();
    await until(() => logged(`${base}/mix/render-cancel`, 'POST').length === 1);
    expect(logged(`${base}/mix/render-cancel`)[0].query).toEqual({ job_id: 'r1' });
    hf().api.audio.emit(P, 'render_cancelled', {});
    await expect.poll(() => page.getByRole('button', { name: 'Render' }).isEnabled()).toBe(true);
    expect(await page.locator('.mix-render').getByRole('button', { name: /^Cancel/ }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('quarn.mix.renderJobId.Night'))).toBeNull();
    await page.close();
  });

  it('measure: the header, cancel with the job id, then a lost job', async () => {
    const a = hf().api.state.audio[P];
    a.measure = [{ state: 'running', device: 'Desk L', i: 1, n: 2, done_s: 10, total_s: 40 }, { state: 'running', device: 'Desk L', i: 1, n: 2, done_s: 20, total_s: 40 }, 404];
    const page = await openAudio();
    await page.getByRole('button', { name: 'Auto mix' }).click();
    await expect.poll(() => page.locator('.mix-measure').innerText()).toContain('Measuring Desk L · 1/2');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => page.locator('.mix-console').innerText()).toContain('Lost contact with the mix job. Try again.');
    expect(logged(`${base}/mix/measure-cancel`)[0].query).toEqual({ job_id: 'm1' });
    expect(logged(`${base}/mix/auto`)[0].body).toMatchObject({ venue: 'club', project_identity: { project_id: 'p-night' } });
    await page.close();
  });

  it('measure: a finished Normalize replaces the mix without a save, says what changed, and undoes as one step', async () => {
    const a = hf().api.state.audio[P];
    const result = structuredClone(a.mix);
    result.channels.desk = { ...result.channels.desk, gain_db: -2, limiter_db: -1 };
    a.measure = [{ state: 'running', device: 'Desk L', i: 1, n: 1, done_s: 5, total_s: 10 }, { state: 'done', result }];
    const page = await openAudio({ clock: true });
    await page.getByRole('button', { name: 'Normalize levels' }).click();
    await expect.poll(() => page.locator('.mix-chip').innerText()).toBe('1 channel adjusted, 3 already at target, 1 limited');
    expect(await page.locator('[data-device="desk"] .strip-gain').innerText()).toBe('−2.0 dB');
    expect(logged(`${base}/mix/normalize`, 'POST')[0].body).toMatchObject({ project_identity: { project_id: 'p-night' } });
    // a save the page had put off would go out as its clock runs on, held still meanwhile
    await holdClock(page);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    await page.clock.resume();
    expect(logged(`${base}/mix`, 'PUT')).toHaveLength(0);
    await page.locator('.mix-console').hover();
    await page.keyboard.press('Control+z');
    await until(() => logged(`${base}/mix`, 'PUT').length === 1);
    expect((logged(`${base}/mix`, 'PUT')[0].body as { document: { channels: { desk: { gain_db: number; limiter_db: number | null } } } }).document.channels.desk).toMatchObject({ gain_db: 0, limiter_db: null });
    await page.close();
  });

  it('measure: a pan moved by hand while Normalize runs stays, and the saved document holds it with the result', async () => {
    const a = hf().api.state.audio[P];
    const result = structuredClone(a.mix);
    result.channels.desk = { ...result.channels.desk, gain_db: -2 };
    const running = { state: 'running', device: 'Desk L', i: 1, n: 1, done_s: 5, total_s: 10 };
    a.measure = [running, running, running, running, { state: 'done', result }];
    const page = await openAudio();
    await page.getByRole('button', { name: 'Normalize levels' }).click();
    await expect.poll(() => page.locator('.mix-measure').innerText()).toContain('Measuring Desk L');
    await focusOn(page.getByRole('slider', { name: 'Cam A pan' }));
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => page.locator('[data-device="desk"] .strip-gain').innerText()).toBe('−2.0 dB');
    expect(await page.locator('[data-device="camA"] .strip-pan').innerText()).toContain('R25');
    type Saved = { document: { channels: Record<string, { gain_db: number; pan: number }> } };
    const last = () => (logged(`${base}/mix`, 'PUT').at(-1)?.body as Saved | undefined)?.document.channels;
    await until(() => last()?.desk.gain_db === -2 && Math.abs(last()!.camA.pan - 0.25) < 1e-9);
    await page.close();
  });

  it('quit: a pending edit is saved before quit_confirmed; a held PUT still lets the program quit', async () => {
    const page = await openAudio();
    const pan = page.getByRole('slider', { name: 'Cam A pan' });
    await focusOn(pan);
    await page.keyboard.press('ArrowRight');
    await page.evaluate(() => (window as unknown as { __fake: { closeRequest(): void } }).__fake.closeRequest());
    await expect.poll(async () => (await calls(page, 'quit_confirmed')).length).toBe(1);
    expect(logged(`${base}/mix`, 'PUT')).toHaveLength(1);
    await page.close();

    hf().api.state.audio[P].putMode = 'hold';
    const held = await openAudio();
    await focusOn(held.getByRole('slider', { name: 'Cam A pan' }));
    await held.keyboard.press('ArrowRight');
    await held.evaluate(() => (window as unknown as { __fake: { closeRequest(): void } }).__fake.closeRequest());
    // the quit goes on while the save is still held (its limit is timed by the unit tests, on a
    // clock of their own: a loaded machine stretches a wall-clock one)
    await expect.poll(async () => (await calls(held, 'quit_confirmed')).length).toBe(1);
    hf().api.audio.release('mix');
    await held.close();
  });

  it('conform: a channel without conformed audio shows the banner; its request answers the scheduled count', async () => {
    hf().api.state.audio[P].conformScheduled = 1;
    const page = await openAudio();
    await page.getByRole('button', { name: 'Room mic on' }).click();
    await page.getByRole('button', { name: 'Play' }).first().click();
    await page.getByRole('button', { name: 'Conform this project' }).click();
    await expect.poll(() => page.locator('.conform-banner').innerText()).toContain('Conforming 1 source. Follow it in the Job Center.');
    expect(await page.locator('[data-device="room"] .strip-badge').innerText()).toBe('not conformed');
    await until(() => logged(`${base}/mix`, 'PUT').length === 1);
    await page.close();
  });

  it('presets: choosing one copies its EQ and gain; an invalid file and an import', async () => {
    const page = await openAudio();
    await page.getByRole('button', { name: 'Edit Cam A' }).click();
    await page.getByLabel('Preset', { exact: true }).selectOption('club/camera-internal');
    // a page closed by the test before may still deliver its own save: look for this one
    const camA = () => logged(`${base}/mix`, 'PUT').map((r) => (r.body as { document: { channels: { camA: Record<string, unknown> } } }).document.channels.camA);
    await until(() => camA().some((c) => c.preset === 'club/camera-internal'));
    const ch = camA().find((c) => c.preset === 'club/camera-internal');
    expect(ch).toMatchObject({ preset: 'club/camera-internal', gain_db: -10, eq: [{ type: 'highpass', freq: 150, q: 0.707 }] });
    const file = page.locator('.preset-import input');
    await file.setInputFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('not json') });
    await expect.poll(() => page.locator('.preset-note').innerText()).toBe("That file isn't valid JSON. Pick a preset .json file.");
    await file.setInputFiles({ name: 'mine.json', mimeType: 'application/json', buffer: Buffer.from('{"name":"Warm room"}') });
    await expect.poll(() => page.locator('.preset-note').innerText()).toBe('Imported "Warm room"');
    await until(() => logged('/api/mix/presets', 'POST').length === 2);
    await page.close();
  });

  it('a pending edit goes out with keepalive when the page is reloaded', async () => {
    const page = await openAudio();
    // requests made with keepalive are noted where the reloaded page can still read them
    await page.addInitScript(() => {
      const f = window.fetch;
      window.fetch = (input, init) => {
        if (init?.keepalive) sessionStorage.setItem('keepalive', `${sessionStorage.getItem('keepalive') ?? ''}${init.method} ${String(input)}\n`);
        return f(input, init);
      };
    });
    await page.reload();
    await enterAudio(page);
    await focusOn(page.getByRole('slider', { name: 'Cam A pan' }));
    await page.keyboard.press('ArrowRight');
    await page.reload();
    const pans = () => logged(`${base}/mix`, 'PUT').map((r) => (r.body as { document: { channels: { camA: { pan: number } } } }).document.channels.camA.pan);
    await until(() => pans().some((p) => Math.abs(p - 0.25) < 1e-9));
    expect(await page.evaluate(() => sessionStorage.getItem('keepalive'))).toMatch(/^PUT \S*\/api\/projects\/Night\/mix$/m);
    await page.close();
  });

  it('DJ feed: the dialog when the warm-up needs a feed, the recommended one first; a change prepares the audio again and the strip reads the new feed', async () => {
    const a = hf().api.state.audio[P];
    a.warmup = [{ running: false, done: 0, total: 0, needs_session_source: true }];
    const page = await openAudio();
    const dialog = page.getByRole('dialog', { name: 'Choose DJ feed' });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('Which source is the DJ feed for the beat grid and drops?');
    await page.evaluate(() => document.fonts.ready);
    await dialog.screenshot({ path: join(SHOTS, 'audio-dj-feed-dialog.png') });
    expect(await dialog.locator('li').allInnerTexts()).toEqual(['Desk LRecommended', 'Room mic']);
    await until(() => logged(`${base}/corvane/peaks/desk/__master__`, 'POST').length >= 1);
    const grids = logged(`${base}/corvane/beatgrid/__session__`).length;
    const bands = logged(`${base}/corvane/beatgrid-bands/__session__`).length;
    await dialog.getByRole('button', { name: 'Room mic' }).click();
    await until(() => logged(`${base}/session-source`, 'PUT').length === 1);
    expect(logged(`${base}/session-source`, 'PUT')[0].body).toMatchObject({ device_id: 'room', project_instance: { id: 'inst-1' } });
    await until(() => logged(`${base}/corvane/audio/warmup`, 'POST').length >= 1);
    await dialog.waitFor({ state: 'detached' });
    // the project is read again: the strip takes the new feed's session audio, grid and bands afresh
    await until(() => logged(`${base}/corvane/peaks/room/__master__`, 'POST').length >= 1);
    await until(() => logged(`${base}/corvane/beatgrid/__session__`).length > grids);
    await until(() => logged(`${base}/corvane/beatgrid-bands/__session__`).length > bands);
    await expect.poll(() => page.locator('.transport-title').innerText()).toBe('DJ feed · Room mic');
    await page.close();
  });

  it('DJ feed: a 409 while tracks are recognised polls every 2 s and then tells the change failed', async () => {
    const a = hf().api.state.audio[P];
    a.sessionSourceMode = { status: 409, body: { detail: { code: 'track_scan_running', message: 'scan running' } } };
    a.detectStatus = [{ running: true }, { running: false }];
    const page = await openAudio();
    await page.getByLabel('DJ feed').selectOption('room');
    await expect.poll(() => page.locator('.dj-feed').innerText()).toContain('Ruxo is recognizing the tracks of this set. Change the DJ feed when it is done.');
    await expect.poll(() => page.locator('.dj-feed').innerText()).toContain('Could not change the DJ feed. Try again.');
    expect(logged(`${base}/detect-tracks/status`).length).toBeGreaterThanOrEqual(2);
    await page.close();
  });
});
