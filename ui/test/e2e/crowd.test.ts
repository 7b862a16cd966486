// The Audio page's crowd section on the built bundle: the fixture project "Night" on the fake
// native engine with the crowd feature on (unless a case turns it off). Auto boost with its
// save and reload, the boost editor, auditions, Find crowd, the library, trim, generation,
// the crowd bus, and the crowd parts this build leaves alone.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { nightFixture } from '../standin/audio.mjs';
import { crowdLibrary, harvestReply } from '../standin/crowd.mjs';
import { answerMoves, bridgeCalls, FAKE_ENGINE as ENGINE, focusOn, harnessForFile, heldMoves, holdClock, holdMoves, roundTrip, SHOTS, until } from './harness';
import { pageTime } from './patience';

const hf = harnessForFile();
const P = 'Night';
const base = `/api/projects/${P}`;
const S = 48_000;
const BED_LANE = 4_294_967_295;

const boost = (t: number, extra: Record<string, unknown> = {}) => ({
  sample_id: 'user/ab12', t_drop_sec: t, pre_sec: 12, post_sec: 10, peak_gain_db: 0, buildup_gamma: 2, sustain_sec: 2.5, decay_shape: 'linear', user_touched: false, ...extra,
});

beforeEach(() => {
  const s = hf().api.state;
  const f = nightFixture();
  // a request an earlier case left held (its page gone) must not count as this case's
  hf().api.crowd.close();
  s.log.length = 0;
  s.features = { autoReframe: false, crowd: true };
  s.projects = [{ name: P, cameras: 2, tracks: 3, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: '/v/Night/Night.qn', cover: false, last_opened: 1 }];
  s.documents = { [P]: f.document };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  // the crowd bus lane
  f.timeline.lanes.push({ lane_id: BED_LANE, device_id: '__crowd_bed__', kind: 'audio', clips: [] });
  s.audio[P] = { mix: f.mix, timeline: f.timeline, strip: f.strip, distance: f.distance };
  Object.assign(s.crowd, { samples: crowdLibrary(), modes: {}, harvest: harvestReply(), trimContext: {}, reclean: {}, extend: {}, generate: null, aborted: {} });
});

/** "Night" open on Audio; with `crowd` the Crowd section is chosen and the first timeline load waited for. */
async function openAudio(opts: { crowd?: boolean; init?: (page: Page) => Promise<unknown>; scale?: number } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: opts.scale, bridge: { replies: ENGINE } });
  page.setDefaultTimeout(30_000);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await opts.init?.(page);
  // the section is chosen through storage: choosing the tab would start the tour's chapter
  if (opts.crowd !== false) await page.addInitScript(() => localStorage.setItem('quarn.mix.section.Night', 'crowd'));
  await page.goto(h.pageUrl);
  await enterAudio(page, opts.crowd !== false);
  return page;
}

/** From Home into Night's Audio page; with `crowd`, waits for the crowd section. */
async function enterAudio(page: Page, crowd: boolean): Promise<void> {
  await page.getByRole('button', { name: /Night/ }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Audio/ }).click();
  await page.locator('[data-screen="audio"]').waitFor();
  if (crowd) {
    await page.locator('.crowd-section').waitFor();
  }
}

/** Play and pause: the engine holds the project's timeline afterwards. */
async function loadTimeline(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(1);
  await page.getByRole('button', { name: 'Pause', exact: true }).click();
  await expect.poll(async () => (await calls(page, 'engine_pause')).length).toBe(1);
  expect(await calls(page, 'engine_load_timeline')).toHaveLength(1);
}

const logged = (path: string, method?: string) => hf().api.state.log.filter((r) => r.path === path && (!method || r.method === method));
const calls = async (page: Page, cmd: string) => (await bridgeCalls(page)).filter((c) => c.cmd === cmd);
const puts = () => logged(`${base}/mix`, 'PUT').map((r) => (r.body as { document: { crowd: Record<string, any> } }).document);
const lastBeds = () => puts().at(-1)!.crowd.beds as Record<string, any>[];

describe('tour', () => {
  it('the Crowd and Bangers chapters show once: a dismissed one stays away on later visits and after a reload', async () => {
    const h = hf();
    // every chapter seen but these two
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: ENGINE }, tour: { unseen: ['crowd', 'bangers'] } });
    page.setDefaultTimeout(30_000);
    await page.goto(h.pageUrl);
    await enterAudio(page, false);
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    const section = (name: string) => page.getByRole('tab', { name, exact: true }).click();
    // a chapter's card comes with its section, in the same frame: once the section shows, so would the card
    const sections = [
      ['Bangers', '[data-tour="bangers.detect"]', 'Banger detection'],
      ['Crowd', '.crowd-section', 'Crowd'],
    ] as const;
    for (const [name, content, title] of sections) {
      await section(name);
      await card.locator('h2', { hasText: title }).waitFor();
      await page.keyboard.press('Escape');
      await card.waitFor({ state: 'detached' });
      await section('Mix');
      await page.locator('.mix-console').waitFor();
      await section(name);
      await page.locator(content).first().waitFor();
      expect(await card.count(), name).toBe(0);
    }
    await page.reload();
    await enterAudio(page, true);
    await section('Bangers');
    await page.locator('[data-tour="bangers.detect"]').waitFor();
    expect(await card.count()).toBe(0);
    await page.close();
  });
});

describe('crowd section', () => {
  it('with the feature off: no Crowd tab, a stored crowd section opens Mix, and a mix edit keeps the crowd part as it was', async () => {
    const s = hf().api.state;
    s.features = { autoReframe: false, crowd: false };
    const crowd = { source_device: 'room', intensity: 'hype', swells: { enabled: true }, beds: [boost(180, { user_touched: true, kind: 'cheer' })], bus_gain_db: -3, bus_solo: false };
    s.audio[P].mix.crowd = crowd;
    const page = await openAudio({ crowd: false, init: (p) => p.addInitScript(() => localStorage.setItem('quarn.mix.section.Night', 'crowd')) });
    await page.locator('.mix-console').waitFor();
    expect(await page.getByRole('tab', { name: 'Crowd' }).count()).toBe(0);
    expect(await page.locator('.crowd-layers').count()).toBe(0);
    await page.getByRole('button', { name: 'Room mic on' }).click();
    await until(() => puts().length === 1);
    expect(puts()[0].crowd).toEqual(crowd);
    await page.close();
  });

  it('Auto boost: six boosts on the strip, the summary, one PUT and one timeline load ~500 ms later; the boosts survive a reload', async () => {
    // a 90-minute session
    hf().api.state.audio[P].timeline.lanes[0].clips[0].length_samples = 90 * 60 * S;
    const page = await openAudio({ init: (p) => p.clock.install() });
    await loadTimeline(page);
    const t0 = await pageTime(page);
    await page.getByRole('button', { name: 'Auto boost' }).click();
    await expect.poll(() => page.locator('.crowd-summary').innerText()).toBe('6 boosts placed');
    expect(await page.locator('.crowd-boost-hit').count()).toBe(6);
    await until(() => puts().length === 1);
    await expect.poll(async () => (await calls(page, 'engine_load_timeline')).length).toBe(2);
    const load = (await calls(page, 'engine_load_timeline'))[1];
    expect(load.t - t0).toBeGreaterThanOrEqual(450);
    // whatever the page still had to do goes out as its clock runs on, held still meanwhile
    await holdClock(page);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    expect(puts()).toHaveLength(1);
    expect(await calls(page, 'engine_load_timeline')).toHaveLength(2);
    await page.clock.resume();
    const beds = lastBeds();
    expect(beds.map((b) => b.t_drop_sec)).toEqual([60, 180, 300, 420, 540, 660]);
    // whistles and applause are left out: the deal rotates through cheers and the roar
    expect(new Set(beds.map((b) => b.sample_id))).toEqual(new Set(['user/ab12', 'user/cd34', 'user/ef56']));
    expect(beds.every((b) => b.pre_sec === 12 && b.post_sec === 10 && b.user_touched === false)).toBe(true);

    // the timeline's crowd bed has tiles of ab12 and cd34 only: the two ef56 boosts are missing
    await expect.poll(() => page.locator('.crowd-boost-list .badge.warn').count()).toBe(2);
    // undo takes the boosts away and redo brings them back, each saved at once
    await page.locator('.crowd-section').hover();
    await page.keyboard.press('Control+z');
    await until(() => puts().length === 2);
    expect(lastBeds()).toEqual([]);
    await page.keyboard.press('Control+Shift+z');
    await until(() => puts().length === 3);
    expect(lastBeds()).toEqual(beds);
    // Shuffle all deals the next attempt: with three samples every boost moves on by one
    await page.getByRole('button', { name: 'Shuffle all' }).click();
    await expect.poll(() => page.locator('.crowd-summary').innerText()).toBe('Samples reshuffled on 6 boosts');
    await until(() => puts().length === 4);
    const order = ['user/ab12', 'user/cd34', 'user/ef56'];
    expect(lastBeds().map((b) => b.sample_id)).toEqual(beds.map((b) => order[(order.indexOf(b.sample_id) + 1) % 3]));

    // an editor edit still waiting for its PUT goes out as the page is left, and comes back
    await page.getByRole('button', { name: 'Boost at 1:00', exact: true }).click({ position: { x: 2, y: 4 } });
    await focusOn(page.getByRole('slider', { name: 'Boost position' }));
    await page.keyboard.press('ArrowRight');
    await page.reload();
    await until(() => puts().length === 5);
    await enterAudio(page, true);
    expect(await page.locator('.crowd-boost-list .crowd-time').allInnerTexts()).toEqual(['1:01', '3:00', '5:00', '7:00', '9:00', '11:00']);
    await page.close();
  });

  it('no drops: "No drops detected." and Auto boost changes nothing', async () => {
    const a = hf().api.state.audio[P];
    a.timeline.drops = [];
    a.strip.grid = { ...a.strip.grid, drops: [] };
    const page = await openAudio({ init: (p) => p.clock.install() });
    await expect.poll(() => page.locator('.crowd-notes').innerText()).toContain('No drops detected.');
    await page.getByRole('button', { name: 'Auto boost' }).click();
    await expect.poll(() => page.locator('.crowd-summary').innerText()).toBe('No drops detected.');
    await holdClock(page);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    expect(puts()).toHaveLength(0);
    await page.clock.resume();
    await page.getByRole('radio', { name: 'Hype' }).click();
    await page.getByLabel('Real-mic swell').check();
    await until(() => puts().length === 1);
    expect(puts()[0].crowd).toMatchObject({ intensity: 'hype', swells: { enabled: true }, beds: [] });
    await page.close();
  });

  it('boost editor: a drag snaps to the drop, Shift drags freely, arrows step 1 s and 0.1 s, the tail steps, a failed save says so, Remove asks first', async () => {
    hf().api.state.audio[P].mix.crowd.beds = [boost(178.4)];
    const page = await openAudio();
    // clicked away from the drop tick at 3:00 that sits inside it
    await page.getByRole('button', { name: 'Boost at 2:58', exact: true }).click({ position: { x: 2, y: 4 } });
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await expect.poll(() => dialog.innerText()).toContain('Drag to move the boost: it snaps to a drop within 2s, Shift+drag is free.');
    const view = (await page.locator('.boost-view').boundingBox())!;
    const pxPerSec = view.width / 70;
    const body = page.getByRole('slider', { name: 'Boost position' });
    const drag = async (seconds: number, shift: boolean) => {
      const b = (await body.boundingBox())!;
      const x = b.x + b.width / 2;
      const y = b.y + b.height / 2;
      if (shift) await page.keyboard.down('Shift');
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 1; i <= 5; i++) await page.mouse.move(x + (seconds * pxPerSec * i) / 5, y);
      await page.mouse.up();
      if (shift) await page.keyboard.up('Shift');
    };
    // 178.4 + 1.0 → 179.4, within 2 s of the drop at 180: snaps
    await drag(1, false);
    await until(() => puts().length === 1);
    expect(lastBeds()[0]).toMatchObject({ t_drop_sec: 180, user_touched: true });
    // Shift: 180 + 1.5 → 181.5 as let go (a drag slowed past the 500 ms save pause by a busy
    // machine also saves a position on the way: the newest PUT is the one let go)
    await drag(1.5, true);
    await until(() => puts().length >= 2 && Math.abs(lastBeds()[0].t_drop_sec - 181.5) < 0.05);
    const moved = lastBeds()[0].t_drop_sec as number;
    const saved = puts().length;
    await focusOn(body);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await focusOn(page.getByRole('slider', { name: 'Tail after the drop: 10 seconds' }));
    await page.keyboard.press('ArrowRight');
    await until(() => puts().length > saved && lastBeds()[0].post_sec === 11);
    expect(lastBeds()[0].t_drop_sec).toBeCloseTo(moved - 1.1, 6);
    expect(lastBeds()[0].post_sec).toBe(11);
    await page.getByRole('slider', { name: 'Tail after the drop: 11 seconds' }).waitFor();
    await page.locator('.boost-editor').screenshot({ path: join(SHOTS, 'crowd-boost-editor.png') });

    // the save fails: the editor says the boost won't play where it was put
    hf().api.state.audio[P].putMode = 500;
    await focusOn(page.getByRole('slider', { name: 'Ramp-up before the drop: 12 seconds' }));
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => dialog.innerText()).toContain("Couldn't save this boost, so it won't play the old position. Try again.");
    hf().api.state.audio[P].putMode = undefined;

    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await dialog.getByRole('button', { name: 'Remove boost?' }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(() => puts().length >= 5 && lastBeds().length === 0);
    await page.close();
  });

  it('auditions: a boost plays the mix to round((drop + post) · 48000) on the engine; a sample audition stops it first', async () => {
    hf().api.state.audio[P].mix.crowd.beds = [boost(180), boost(420, { post_sec: 7.3 })];
    const page = await openAudio();
    await page.getByRole('button', { name: 'Boost at 7:00', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Audition' }).click();
    await expect.poll(async () => (await calls(page, 'engine_stop_at')).map((c) => c.args)).toContainEqual({ samples: Math.round((420 + 7.3) * S) });
    expect((await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: Math.round(408 * S) });
    expect(await calls(page, 'engine_play')).toHaveLength(1);
    expect(await page.getByRole('dialog').getByRole('button', { name: 'Audition' }).getAttribute('title')).toBe('Play the mix from 6:48. It stops on its own at 7:07.');
    // the engine reports it stopped at 6:48 (paused): the audition's position shows, and arrows move it by 0.1 s
    const channel = ((await calls(page, 'engine_subscribe'))[0].args as { channel: string }).channel;
    await page.evaluate(
      ([id, at]) =>
        (window as unknown as { __fake: { send(c: unknown, m: unknown): boolean; hostNs(): number } }).__fake.send(id, {
          type: 'engine.anchor', pos_samples: at, host_ns: (window as unknown as { __fake: { hostNs(): number } }).__fake.hostNs(), latency_ns: 0, rate: 0, seq: 1,
        }),
      [channel, 408 * S] as const,
    );
    const position = page.getByRole('slider', { name: 'Audition position' });
    await focusOn(position);
    await page.keyboard.press('ArrowRight');
    await expect.poll(async () => (await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: Math.round(408.1 * S) });
    await expect.poll(() => position.getAttribute('aria-valuenow')).toBe('408.1');
    // keys pressed before the engine answers step from where the playhead stands
    await holdMoves(page);
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => heldMoves(page)).toBe(1);
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => position.getAttribute('aria-valuenow')).toBe('408.3');
    await answerMoves(page);
    await expect.poll(async () => (await calls(page, 'engine_locate')).at(-1)!.args).toEqual({ samples: Math.round(408.3 * S) });
    await page.keyboard.press('Escape');
    // a click on a drop without a boost places one there with the defaults
    await page.getByRole('button', { name: 'Place a boost at 5:00' }).click();
    await until(() => puts().length === 1);
    expect(lastBeds().map((b) => b.t_drop_sec)).toEqual([180, 300, 420]);
    expect(lastBeds()[1]).toMatchObject({ pre_sec: 12, post_sec: 10, peak_gain_db: 0, user_touched: false });
    const pauses = (await calls(page, 'engine_pause')).length;
    await page.getByRole('button', { name: 'Play Docks Roar 12:02' }).click();
    await expect.poll(async () => (await calls(page, 'engine_pause')).length).toBe(pauses + 1);
    expect((await calls(page, 'engine_stop_at')).at(-1)!.args).toEqual({ samples: null });
    await until(() => logged('/api/mix/crowd-samples/cd34/file', 'GET').length === 1);
    expect(logged('/api/mix/crowd-samples/cd34/file')[0].query).toEqual({ version: '1' });
    await page.close();
  });

  it('Find crowd: the listening text while the scan runs, the moments, a save with a prefix; the strip shows moments, boosts and drops', async () => {
    const s = hf().api.state;
    s.crowd.modes.harvest = 'hold';
    s.audio[P].mix.crowd.beds = [boost(60, { user_touched: true }), boost(68, { sample_id: 'user/cd34' }), boost(300, { decay_shape: 'natural', peak_gain_db: -4 }), boost(540, { sample_id: 'user/zz99' })];
    const page = await openAudio({ scale: 2 });
    await expect.poll(() => page.locator('.crowd-boost-list li', { hasText: '9:00' }).innerText()).toContain("This sample isn't in the library any more.");
    // Cam A's distance hint says it is near the crowd
    await expect.poll(() => page.locator('.crowd-find').innerText()).toContain('Suggested: Cam A.');
    await page.getByLabel('Crowd mic').selectOption('room');
    await page.getByRole('button', { name: 'Find crowd' }).click();
    await expect.poll(() => page.locator('.crowd-find').innerText()).toContain("Listening to the crowd mic. If its stems aren't cached yet they render first, which is the slow part.");
    // the scan saw the chosen mic: the document was saved first (the scan goes out once it was)
    await until(() => hf().api.crowd.heldCount('harvest') === 1);
    expect(puts().at(-1)!.crowd.source_device).toBe('room');
    hf().api.crowd.release('harvest');
    await expect.poll(() => page.locator('.crowd-window-list li').count()).toBe(4);
    expect(await page.locator('.crowd-find').innerText()).toContain('Stems were rendered first, so the next scan is faster.');
    // confidence × length: 7:23 (5.2) before 5:01 (4.8), 2:58.5 (3.15), 0:58 (1.5)
    expect(await page.locator('.crowd-window-list .crowd-time').allInnerTexts()).toEqual(['7:23–7:29', '5:01–5:09', '2:59–3:03', '0:58–1:01']);
    await page.getByRole('button', { name: 'Applause', exact: true }).click();
    await expect.poll(() => page.locator('.crowd-window-list li').count()).toBe(3);

    await page.getByLabel('Name prefix').fill('bratislava');
    const reads = logged('/api/mix/crowd-samples', 'POST').length;
    await page.getByRole('button', { name: 'Save Cheer 7:23–7:29' }).click();
    await expect.poll(() => page.getByLabel('Sample name').inputValue()).toBe('bratislava Cheer 7:23');
    await page.getByRole('button', { name: 'Save to library' }).click();
    await expect.poll(() => page.locator('.crowd-find').innerText()).toContain('Saved “bratislava Cheer 7:23” to the library');
    const save = logged(`${base}/mix/harvest/save`, 'POST')[0].body as Record<string, unknown>;
    expect(save).toMatchObject({ start_sec: 443.2, end_sec: 449, name: 'bratislava Cheer 7:23', kind: 'cheer' });
    expect(save.project_instance).toBeTruthy();
    await until(() => logged('/api/mix/crowd-samples', 'POST').length === reads + 1);
    expect(await page.evaluate(() => localStorage.getItem('quarn.crowdSavePrefix.Night'))).toBe('bratislava');

    await page.screenshot({ path: join(SHOTS, 'crowd-section.png') });
    await page.locator('.crowd-library').screenshot({ path: join(SHOTS, 'crowd-library.png') });
    expect(await page.locator('.crowd-moment').count()).toBe(4);
    expect(await page.locator('.crowd-layers g.cut').count()).toBe(2);
    await page.locator('.sticky-strip').screenshot({ path: join(SHOTS, 'crowd-strip-layers.png') });
    const tl = (await page.locator('.strip-timeline').boundingBox())!;
    await page.screenshot({ path: join(SHOTS, 'crowd-strip-detail.png'), clip: { x: tl.x, y: tl.y, width: tl.width * 0.4, height: tl.height } });

    // a scan is given up when the section goes
    await page.getByRole('button', { name: 'Find crowd' }).click();
    await until(() => hf().api.crowd.heldCount('harvest') === 1);
    await page.getByRole('tab', { name: 'Mix', exact: true }).click();
    await until(() => (s.crowd.aborted.harvest ?? 0) === 1);
    await page.close();
  });

  it('a scan is given up when another project opens, and its moments never show there', async () => {
    const s = hf().api.state;
    const D = 'Dawn';
    const f = nightFixture();
    s.crowd.modes.harvest = 'hold';
    s.projects.push({ name: D, cameras: 2, tracks: 3, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/v/${D}/${D}.qn`, cover: false, last_opened: 0 });
    s.documents[D] = { ...f.document, name: D };
    s.openJobs[D] = { state: 'done', result: { name: D } };
    s.audio[D] = { mix: f.mix, timeline: f.timeline, strip: f.strip, distance: f.distance };
    s.openPaths = { [`/v/${D}/${D}.qn`]: { name: D } };
    const page = await openAudio({ init: (p) => p.addInitScript(() => localStorage.setItem('quarn.mix.section.Dawn', 'crowd')) });
    await page.getByLabel('Crowd mic').selectOption('room');
    await page.getByRole('button', { name: 'Find crowd' }).click();
    await until(() => hf().api.crowd.heldCount('harvest') === 1);
    await page.evaluate((path) => (window as any).__fake.emit('quarn://open-project', path), `/v/${D}/${D}.qn`);
    await page.locator('.project-name', { hasText: D }).waitFor();
    await until(() => (s.crowd.aborted.harvest ?? 0) === 1);
    hf().api.crowd.release('harvest');
    await page.getByRole('tab', { name: /^Audio/ }).click();
    await page.locator('.crowd-section').waitFor();
    await roundTrip(page);
    expect(await page.locator('.crowd-window-list li').count()).toBe(0);
    expect(await page.locator('.crowd-find').innerText()).not.toContain('Listening to the crowd mic');
    expect(logged(`/api/projects/${D}/mix/harvest`)).toHaveLength(0);
    await page.close();
  });

  it('library: five slider moves send one PATCH, Remove music tells why, delete asks first; a failed scan and generation show their texts', async () => {
    const s = hf().api.state;
    s.crowd.reclean = { has_cleaned: false, clean_reason: 'diverged' };
    s.crowd.modes.generate = [{ status: 500, body: {} }, 'ok'];
    const page = await openAudio({ init: (p) => p.clock.install() });
    const slider = page.getByLabel('Music removal of Docks Cheer 4:10');
    await focusOn(slider);
    // the page clock holds still while the moves go in: a busy machine may space key presses
    // further apart than the 120 ms pause that sends the amount
    await holdClock(page);
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    await page.clock.runFor(200);
    await until(() => logged('/api/mix/crowd-samples/ab12/music-removal').length === 1);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    await page.clock.resume();
    const patches = logged('/api/mix/crowd-samples/ab12/music-removal');
    expect(patches).toHaveLength(1);
    expect(patches[0]).toMatchObject({ method: 'PATCH', body: { amount: 0.75 } });

    // held replies: a move while a request is out sends the newest amount once it is answered,
    // and the answer for the older amount does not move the slider back
    s.crowd.modes['music-removal'] = 'hold';
    const roar = page.getByLabel('Music removal of Docks Roar 12:02');
    await focusOn(roar);
    await page.keyboard.press('ArrowLeft');
    await until(() => hf().api.crowd.heldCount('music-removal') === 1);
    await holdClock(page);
    await page.keyboard.press('ArrowLeft');
    await page.clock.runFor(2_000);
    await roundTrip(page);
    await page.clock.resume();
    expect(logged('/api/mix/crowd-samples/cd34/music-removal')).toHaveLength(1);
    hf().api.crowd.release('music-removal');
    await until(() => hf().api.crowd.heldCount('music-removal') === 1);
    expect(logged('/api/mix/crowd-samples/cd34/music-removal').map((r) => (r.body as { amount: number }).amount)).toEqual([0.45, 0.4]);
    expect(await roar.inputValue()).toBe('0.4');
    hf().api.crowd.release('music-removal');
    s.crowd.modes['music-removal'] = 'ok';

    await page.locator('.crowd-sample', { hasText: 'Docks Cheer 4:10' }).getByRole('button', { name: 'Remove music' }).click();
    await expect.poll(() => page.locator('.crowd-library').innerText()).toContain('Music removal was unstable for this sample.');
    await page.getByLabel('Kind of Docks Roar 12:02').selectOption('applause');
    await until(() => logged('/api/mix/crowd-samples/cd34', 'PATCH').length === 1);
    expect(logged('/api/mix/crowd-samples/cd34', 'PATCH')[0].body).toEqual({ kind: 'applause' });
    const row = page.locator('.crowd-sample', { hasText: 'Whistle 3:30' });
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.getByRole('button', { name: 'Delete from library?' }).click();
    await expect.poll(() => page.locator('.crowd-sample').count()).toBe(4);
    expect(logged('/api/mix/crowd-samples/gh78', 'DELETE')).toHaveLength(1);

    await page.getByRole('button', { name: 'Generate a 30 s crowd clip' }).click();
    await expect.poll(() => page.locator('.crowd-generate').innerText()).toContain('Generation failed. Check the backend log, then try again.');
    await page.getByRole('button', { name: 'Generate a 30 s crowd clip' }).click();
    await page.getByRole('button', { name: 'Play the crowd clip' }).waitFor();
    expect(logged(`${base}/mix/crowd-generate`).map((r) => (r.body as { attempt: number; duration_sec: number }).attempt)).toEqual([0, 1]);

    s.crowd.modes.harvest = { status: 500, body: {} };
    await page.getByLabel('Crowd mic').selectOption('room');
    await page.getByRole('button', { name: 'Find crowd' }).click();
    await expect.poll(() => page.locator('.crowd-find').innerText()).toContain('Scan failed.');
    await page.close();
  });

  it('trim: a failed waveform still trims by ear; previews revoke their object URLs; the saved trim reports its length', async () => {
    const s = hf().api.state;
    s.crowd.modes.source = 500;
    s.crowd.extend = { duration_sec: 4.2 };
    const page = await openAudio({
      init: (p) =>
        p.addInitScript(() => {
          const w = window as unknown as { __urls: { made: string[]; revoked: string[] } };
          w.__urls = { made: [], revoked: [] };
          const make = URL.createObjectURL.bind(URL);
          const revoke = URL.revokeObjectURL.bind(URL);
          URL.createObjectURL = (o: Blob | MediaSource) => {
            const u = make(o);
            w.__urls.made.push(u);
            return u;
          };
          URL.revokeObjectURL = (u: string) => {
            w.__urls.revoked.push(u);
            revoke(u);
          };
        }),
    });
    await page.locator('.crowd-sample', { hasText: 'Docks Cheer 4:10' }).getByRole('button', { name: 'Trim' }).click();
    const dialog = page.getByRole('dialog', { name: 'Trim sample Docks Cheer 4:10' });
    await expect.poll(() => dialog.innerText()).toContain('Waveform unavailable. You can still trim by ear.');
    // the source answers again: Retry draws it
    s.crowd.modes.source = 'ok';
    await dialog.getByRole('button', { name: 'Retry waveform' }).click();
    await dialog.locator('.trim-wave svg').waitFor();
    const end = dialog.getByRole('slider', { name: 'End 0:12.00' });
    await focusOn(end);
    for (let i = 0; i < 18; i++) await page.keyboard.press('ArrowLeft');
    await dialog.getByRole('slider', { name: 'End 0:10.20' }).waitFor();
    await dialog.getByRole('button', { name: 'Play selection' }).click();
    await until(() => logged('/api/mix/crowd-samples/ab12/extend-preview').length === 1);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __urls: { made: string[] } }).__urls.made.length)).toBe(1);
    expect(logged('/api/mix/crowd-samples/ab12/extend-preview')[0].query).toEqual({ pre_sec: '0', post_sec: '-1.8' });
    await dialog.getByRole('button', { name: 'Play selection' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __urls: { made: string[] } }).__urls.made.length)).toBe(2);
    await dialog.getByRole('button', { name: 'Save trim' }).click();
    await expect.poll(() => dialog.innerText()).toContain('Trimmed to 4.2 s. Music removed.');
    await dialog.screenshot({ path: join(SHOTS, 'crowd-trim.png') });
    expect(logged('/api/mix/crowd-samples/ab12/extend')[0].body).toMatchObject({ extend_pre_sec: 0, extend_post_sec: -1.8 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const urls = await page.evaluate(() => (window as unknown as { __urls: { made: string[]; revoked: string[] } }).__urls);
    expect(urls.revoked).toEqual(urls.made);
    await page.close();
  });

  it("failures: the source clip, old samples, the preview, the saved trim, Remove music, delete, a save and the backend's own message", async () => {
    const c = hf().api.state.crowd;
    c.modes = {
      'trim-context': [500, { status: 200, body: { trimmable: false, reason: 'no_trim' } }, { status: 200, body: { trimmable: false, reason: 'no_source' } }, 'ok'],
      'extend-preview': 500,
      extend: 500,
      reclean: 500,
      delete: 500,
      save: { status: 500, body: {} },
      generate: { status: 409, body: { detail: { message: 'Library is empty' } } },
    };
    const page = await openAudio();
    const trim = async (text: string) => {
      await page.locator('.crowd-sample', { hasText: 'Docks Cheer 4:10' }).getByRole('button', { name: 'Trim' }).click();
      const dialog = page.getByRole('dialog');
      await expect.poll(() => dialog.innerText()).toContain(text);
      return dialog;
    };
    for (const text of [
      "Couldn't load the source clip. Connect its drive, then try again.",
      'Saved before trimming was available. Save it again from a scan to trim it.',
      'Saved before source tracking. Re-save it from a scan to make it trimmable.',
    ]) {
      await trim(text);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }
    const dialog = await trim('Move a handle to change the cut.');
    await dialog.getByRole('button', { name: 'Play selection' }).click();
    await expect.poll(() => dialog.innerText()).toContain("Couldn't cut the preview.");
    await dialog.getByRole('button', { name: 'Save trim' }).click();
    await expect.poll(() => dialog.innerText()).toContain("Couldn't save this trim. Try again.");
    await page.keyboard.press('Escape');

    const row = page.locator('.crowd-sample', { hasText: 'Docks Roar 12:02' });
    await row.getByRole('button', { name: 'Remove music' }).click();
    await expect.poll(() => row.innerText()).toContain("Couldn't remove music. Try again.");
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.getByRole('button', { name: 'Delete from library?' }).click();
    await expect.poll(() => row.innerText()).toContain("Couldn't delete this sample.");

    await page.getByLabel('Crowd mic').selectOption('room');
    await page.getByRole('button', { name: 'Find crowd' }).click();
    await page.getByRole('button', { name: 'Save Cheer 0:58–1:01' }).click();
    await page.getByRole('button', { name: 'Save to library' }).click();
    await expect.poll(() => page.locator('.crowd-find').innerText()).toContain('Save failed.');
    await page.getByRole('button', { name: 'Generate a 30 s crowd clip' }).click();
    await expect.poll(() => page.locator('.crowd-generate').innerText()).toContain('Library is empty');
    await page.close();
  });

  it('a crowd-bus lane that cannot read its samples says why; a crowd part from a newer build stays locked and is never written', async () => {
    const s = hf().api.state;
    const newer = { crowd_version: 3, source_device: 'room', intensity: 'normal', swells: { enabled: true }, beds: [boost(180)], bus_gain_db: 0, bus_solo: false, layers: [{ id: 1 }] };
    s.audio[P].mix.crowd = newer;
    const page = await openAudio();
    await page.locator('.crowd-locked').waitFor();
    expect(await page.locator('.crowd-locked').innerText()).toBe('This crowd setup comes from a newer Ruxo and is kept as it is.');
    expect(await page.getByRole('button', { name: 'Auto boost' }).isDisabled()).toBe(true);
    expect(await page.getByRole('radio', { name: 'Hype' }).isDisabled()).toBe(true);
    expect(await page.getByLabel('Crowd mic').isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await expect.poll(async () => (await calls(page, 'engine_subscribe')).length).toBe(1);
    // the lane report is sent once the engine holds the timeline and plays (the page knows the lane by then)
    await expect.poll(async () => (await calls(page, 'engine_play')).length).toBe(1);
    const channel = ((await calls(page, 'engine_subscribe'))[0].args as { channel: string }).channel;
    await page.evaluate(
      ([id, lane]) => (window as unknown as { __fake: { send(c: unknown, m: unknown): boolean } }).__fake.send(id, { type: 'engine.lane', lane_id: lane, state: 'volume' }),
      [channel, BED_LANE] as const,
    );
    await expect.poll(() => page.locator('.crowd-notes').innerText()).toContain("Boosts aren't playing: the drive with the samples isn't mounted");
    // a mix edit elsewhere writes the crowd part back exactly as it came
    await page.getByRole('tab', { name: 'Mix', exact: true }).click();
    await page.getByRole('button', { name: 'Room mic on' }).click();
    await until(() => puts().length === 1);
    expect(puts()[0].crowd).toEqual(newer);
    await page.close();
  });
});
