// The Cuts screen on the built bundle with the "Club Night" fixture: timeline edits and their
// saves (debounce, retries, refusal), sequences, the cook stream, colour and the kept-mounted host.
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { cutsDoc, cutsFixture, openCuts as openCutsPage, P, type OpenCutsOptions } from './cutsFixtures';
import { bridgeCalls, drawn, harnessForFile, roundTrip, SHOTS, until, focusOn } from './harness';

const FAKE_VIDEO = join(__dirname, '..', 'standin', 'fakeVideo.js');

const hf = harnessForFile();
const base = `/api/projects/${encodeURIComponent(P)}`;

cutsFixture(hf);
const openCuts = (opts: OpenCutsOptions = {}): Promise<Page> => openCutsPage(hf(), opts);

const logged = (path: string, method?: string) => hf().api.state.log.filter((r) => r.path === path && (!method || r.method === method));
const puts = () => logged(`${base}/cuts`, 'PUT');

/** Screen x of time t on the timeline canvas (the view fits the 180 s set). */
async function xOf(page: Page, t: number) {
  const box = (await page.locator('.cuts-canvas').boundingBox())!;
  return { x: box.x + (t / 180) * box.width, y: box.y + box.height / 2 };
}

async function dragBoundary(page: Page, from: number, to: number) {
  const a = await xOf(page, from);
  const b = await xOf(page, to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, a.y, { steps: 2 });
  await page.mouse.move(b.x, b.y, { steps: 2 });
  await page.mouse.up();
}

describe('edit and save', () => {
  it('a boundary drag saves once, 500 ms after the pointer lets go, with the moved cut marked', async () => {
    const page = await openCuts({ clock: true });
    await dragBoundary(page, 20, 29.9);
    await page.clock.runFor(450);
    await roundTrip(page);
    expect(puts()).toHaveLength(0);
    await page.clock.runFor(60);
    await until(() => puts().length === 1);
    const doc = (puts()[0].body as { document: ReturnType<typeof cutsDoc> }).document;
    expect(doc.sequences[0].cuts[1]).toMatchObject({ t_start_sec: 30.25, device_id: 'cam_FX3', user_touched: true });
    expect(doc.framing).toEqual(cutsDoc().framing);
    await page.clock.runFor(2_000);
    await roundTrip(page);
    expect(puts()).toHaveLength(1);
    await page.locator('.cuts-wave[data-peaks="ready"]').waitFor();
    await page.screenshot({ path: join(SHOTS, 'cuts-timeline.png') });
    await page.close();
  });

  it('503 twice: retried 500 ms and 1 s later, no error text', async () => {
    hf().api.state.cuts[P].put = [503, 503, 200];
    const page = await openCuts({ clock: true });
    await dragBoundary(page, 40, 50);
    await page.clock.runFor(510);
    await until(() => puts().length === 1);
    // the page must have read the 503 before its clock moves on: the retry waits from there
    // (it shows "Unsaved" again once the retry is scheduled)
    await expect.poll(() => page.locator('.cuts-save').textContent()).toBe('Unsaved');
    await page.clock.runFor(480);
    await roundTrip(page);
    expect(puts()).toHaveLength(1);
    await page.clock.runFor(30);
    await until(() => puts().length === 2);
    await expect.poll(() => page.locator('.cuts-save').textContent()).toBe('Unsaved');
    await page.clock.runFor(980);
    await roundTrip(page);
    expect(puts()).toHaveLength(2);
    await page.clock.runFor(30);
    await until(() => puts().length === 3);
    await expect.poll(() => page.locator('.cuts-save').textContent()).toBe('');
    await page.close();
  });

  it('409: one PUT, the failure text, the edit kept; keys re-assign the selected cut', async () => {
    hf().api.state.cuts[P].put = [409];
    const page = await openCuts({ clock: true });
    await dragBoundary(page, 40, 50);
    await page.clock.runFor(600);
    await until(() => puts().length === 1);
    await page.clock.runFor(10_000);
    await page.getByText('Could not save cuts. Try again.').waitFor();
    expect(puts()).toHaveLength(1);
    // the next edit sends the newest document, with the refused edit in it
    await page.keyboard.press('2');
    await page.clock.runFor(600);
    await until(() => puts().length === 2);
    const cuts = (puts()[1].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts;
    expect(cuts[2]).toMatchObject({ t_start_sec: 50.25, device_id: 'cam_FX3', user_touched: true });
    await page.close();
  });

  it('one PUT in flight: an edit made while it is out goes next, as the newest document', async () => {
    hf().api.state.cuts[P].put = [{ status: 200, delay: 1_000 }];
    const page = await openCuts({ clock: true });
    await page.keyboard.press('2');
    await page.clock.runFor(510);
    await until(() => puts().length === 1);
    await page.keyboard.press('3');
    await page.clock.runFor(600);
    await roundTrip(page);
    expect(puts()).toHaveLength(1);
    await until(() => puts().length === 2);
    const first = (d: number) => (puts()[d].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts[0].device_id;
    expect([first(0), first(1)]).toEqual(['cam_FX3', 'cam_GoPro']);
    await page.close();
  });

  it('the blade cuts on the beat 1.4 s away and at the click 1.6 s away', async () => {
    const page = await openCuts({ clock: true });
    await page.keyboard.press('c');
    for (const t of [101.65, 101.85]) {
      const p = await xOf(page, t);
      await page.mouse.click(p.x, p.y);
    }
    await page.clock.runFor(600);
    await until(() => puts().length === 1);
    const starts = (puts()[0].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts.map((c) => c.t_start_sec);
    // pixel positions land within a few hundredths of the asked time: the snap takes the first,
    // the second stays near the click
    expect(starts).toContain(100.25);
    expect(starts.find((t) => t > 101.5 && t < 102.1)).toBeDefined();
    await page.close();
  });
});

describe('sequences', () => {
  it('the drop menu names drops by track; create sends its body; a failed save stops it', async () => {
    const page = await openCuts();
    await page.getByRole('button', { name: 'New sequence' }).click();
    await expect.poll(() => page.getByRole('menuitem').allTextContents()).toEqual(['Track One Drop 1', 'Track One Drop 2']);
    await page.getByRole('menuitem', { name: 'Track One Drop 1' }).click();
    await page.getByRole('tab', { name: 'Track One Drop 1' }).waitFor();
    expect(logged(`${base}/cuts/sequences`, 'POST')[0].body).toEqual({ mode: 'drop', label: 'Track One Drop 1', t_drop_sec: 64.25 });

    hf().api.state.cuts[P].put = [409];
    await page.getByRole('tab', { name: 'Full set' }).click();
    await page.getByRole('button', { name: 'New sequence' }).click();
    await page.getByRole('menuitem', { name: 'Track One Drop 2' }).click();
    await page.getByText('Could not save cuts. Sequence not created.').waitFor();
    expect(logged(`${base}/cuts/sequences`, 'POST')).toHaveLength(1);
    await page.close();
  });
});

describe('sequences, In/Out handles, turning a clip, inspector width', () => {
  it('O pressed at the In point puts Out a second after it, In where it was', async () => {
    const page = await openCuts();
    const p = await xOf(page, 31);
    await page.mouse.click(p.x, p.y);
    await page.keyboard.press('i');
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('quarn.cuts.workarea.Club Night') ?? 'null') as { inSec: number | null; outSec: number | null } | null);
    await expect.poll(async () => (await stored())?.inSec ?? null).not.toBeNull();
    const { inSec } = (await stored())!;
    await page.keyboard.press('o');
    await expect.poll(async () => (await stored())?.outSec ?? null).not.toBeNull();
    expect(await stored()).toEqual({ inSec, outSec: inSec! + 1 });
    await page.close();
  });

  it('double-click renames a sequence through the queue; the amber handle drags; clips turn from the inspector and the cell menu; the inspector edge resizes', async () => {
    const c = hf().api.state.cuts[P];
    c.doc = { ...cutsDoc(), sequences: [...cutsDoc().sequences, { id: 'd1', label: 'Track One Drop 1', zoom_enabled: true, zoom_max: 30, cuts: [{ t_start_sec: 60, device_id: 'cam_FX3', zoom: null }] }] };
    const page = await openCuts();
    await page.getByRole('tab', { name: 'Track One Drop 1' }).dblclick();
    await page.getByRole('textbox', { name: 'Sequence name' }).fill('Peak');
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Peak' }).waitFor();
    await until(() => puts().length === 1);
    expect((puts()[0].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[1].label).toBe('Peak');
    await page.getByRole('tab', { name: 'Full set' }).click();

    // In at 30 s, Out at 60 s; the In handle dragged to 40 s
    for (const [t, key] of [[30, 'i'], [60, 'o']] as const) {
      const p = await xOf(page, t + 1);
      await page.mouse.click(p.x, p.y);
      await page.keyboard.press(key);
    }
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('quarn.cuts.workarea.Club Night') ?? 'null'));
    const from = await xOf(page, (await stored()).inSec);
    const to = await xOf(page, 40);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 3 });
    await page.mouse.up();
    await expect.poll(async () => (await stored()).inSec).toBeCloseTo(40, 0);
    expect((await stored()).outSec).toBeCloseTo(61, 0);
    await page.screenshot({ path: join(SHOTS, 'cuts-inout.png') });

    // the reframe inspector (on the Program) turns the camera's clip under the playhead; the page grid asks for the turned picture
    await page.getByRole('button', { name: 'Reframe', exact: true }).click();
    await page.getByRole('button', { name: 'Turn clip +90°' }).click();
    await until(() => logged(`${base}/cuts/video/cam_A7S/A.MP4/rotate`, 'POST').length === 1);
    expect(logged(`${base}/cuts/video/cam_A7S/A.MP4/rotate`, 'POST')[0].body).toEqual({ degrees: 90 });
    await expect.poll(() => page.locator('[data-cell="cuts-program"] video[data-visible="1"]').getAttribute('src')).toContain('r=90');
    // back on Multicam, the cell's menu turns its clip too, and starts a proxy for its camera
    await page.getByRole('radio', { name: 'Multicam' }).click();
    await page.getByRole('button', { name: 'Commands for cam_FX3' }).click();
    await page.getByRole('menuitem', { name: 'Rotate counter-clockwise' }).click();
    await until(() => logged(`${base}/cuts/video/cam_FX3/F.MP4/rotate`, 'POST').length === 1);
    await expect.poll(() => page.locator('[data-cell="cuts-wall:cam_FX3"] video[data-visible="1"]').getAttribute('src')).toContain('r=270');
    await page.getByRole('button', { name: 'Commands for cam_FX3' }).click();
    await page.getByRole('menuitem', { name: 'Generate proxy' }).click();
    await page.getByRole('button', { name: 'Generate', exact: true }).click();
    await until(() => logged(`${base}/cuts/proxies/generate`, 'POST').length === 1);
    expect(logged(`${base}/cuts/proxies/generate`, 'POST')[0].body).toEqual({ device_ids: ['cam_FX3'], height: 540, watermark: false });

    await page.getByRole('button', { name: 'Reframe', exact: true }).click();
    const edge = page.getByRole('separator', { name: 'Inspector width' });
    const e = (await edge.boundingBox())!;
    await page.mouse.move(e.x + 3, e.y + 50);
    await page.mouse.down();
    await page.mouse.move(e.x - 97, e.y + 50, { steps: 3 });
    await page.mouse.up();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('quarn.cuts.inspectorWidth.reframe'))).toBe('400');
    await edge.dblclick();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('quarn.cuts.inspectorWidth.reframe'))).toBe('narrow');
    await page.close();
  });
});

describe('cook', () => {
  const done = (n: number) => [['gen_started', {}], ...Array.from({ length: n }, (_, i) => ['cut', { t_start_sec: i * 8, device_id: 'cam_A7S' }]), ['gen_done', { placed: n, kept: 0, avg_shot_bars: 2 }]];
  /** The next cook streams five cuts and leaves them in the document. */
  const cooksFive = () => {
    const result = cutsDoc();
    result.sequences[0].cuts = [0, 16, 32, 48, 64].map((t, i) => ({ t_start_sec: t, device_id: ['cam_A7S', 'cam_FX3', 'cam_GoPro'][i % 3], zoom: null }));
    hf().api.state.cuts[P].generate = { events: done(5), result };
  };
  it('cooks through the stream: preset, a share moved, the result line', async () => {
    cooksFive();
    const page = await openCuts();
    await page.getByRole('button', { name: 'Cook settings' }).click();
    await page.getByRole('radio', { name: 'Balanced' }).click();
    await page.getByText('I keep the fast hands for the drop.').waitFor();
    await page.getByRole('slider', { name: 'cam_A7S share' }).fill('50');
    await drawn(page);
    await page.screenshot({ path: join(SHOTS, 'cuts-cook.png') });
    await page.locator('.cook-dialog footer .primary').click();
    await page.getByText('5 cuts placed · 0 kept (yours) · avg shot 2 bars').waitFor();
    const body = logged(`${base}/cuts/generate`, 'POST')[0].body;
    expect(body).toEqual({ sequence_id: 'full', attempt: 0 });
    const saved = (puts().at(-1)!.body as { document: Record<string, unknown> }).document;
    expect(saved.pace).toBe('balanced');
    expect(saved.camera_shares).toEqual({ cam_A7S: 50, cam_FX3: 25, cam_GoPro: 25 });
    await page.close();
  });

  it('the header button cooks at once with the stored settings, each press a new take; the gear opens the settings', async () => {
    cooksFive();
    const page = await openCuts();
    const cook = page.locator('.cuts-header').getByRole('button', { name: 'Let Ruxo cook' });
    await cook.click();
    await page.locator('.cuts-header').getByText('5 cuts placed · 0 kept (yours) · avg shot 2 bars').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.locator('.cuts-header').screenshot({ path: join(SHOTS, 'cuts-header-cooked.png') });
    // the stored settings went with it: the rhythm of the document is the Dynamic preset
    expect((puts()[0].body as { document: Record<string, unknown> }).document.pace).toBe('dynamic');
    // the next press is the next take, and the same plan says so
    await cook.click();
    await page.locator('.cuts-header').getByText('No changes: same plan. Press Let Ruxo cook again for a new take.').waitFor();
    expect(logged(`${base}/cuts/generate`, 'POST').map((r) => r.body)).toEqual([{ sequence_id: 'full', attempt: 0 }, { sequence_id: 'full', attempt: 1 }]);
    await page.getByRole('button', { name: 'Cook settings' }).click();
    await page.getByRole('dialog', { name: 'Let Ruxo cook' }).getByText('Sequence: Full set').waitFor();
    expect(logged(`${base}/cuts/generate`, 'POST')).toHaveLength(2);
    await page.close();
  });

  it('a dropped stream with a failed job reads as lost; Cancel posts once', async () => {
    const c = hf().api.state.cuts[P];
    c.generate = { events: done(5), dropAfter: 2, status: { job: { status: 'failed' } } };
    const page = await openCuts();
    await page.getByRole('button', { name: 'Cook settings' }).click();
    await page.locator('.cook-dialog footer .primary').click();
    await page.getByText('connection to the generate job was lost').waitFor();

    c.generate = { events: [['gen_started', {}]] };
    await page.locator('.cook-dialog footer .primary').click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Generation cancelled').waitFor();
    expect(logged(`${base}/cuts/generate-cancel`, 'POST')).toHaveLength(1);
    await page.close();
  });
});

describe('reset', () => {
  it('Reset cuts needs a second click within 3 s; Ctrl+Z brings the cuts back', async () => {
    const page = await openCuts({ clock: true });
    await page.getByRole('button', { name: 'Cook settings' }).click();
    const reset = page.getByRole('button', { name: /Reset cuts|Click again to reset/ });
    await reset.click();
    await page.clock.runFor(3_100);
    await expect.poll(() => reset.textContent()).toBe('Reset cuts');
    await reset.click();
    await page.clock.runFor(1_000);
    await reset.click();
    await page.getByText('This sequence has no cuts yet').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.keyboard.press('Control+z');
    await page.clock.runFor(600);
    await until(() => puts().length >= 1);
    await page.clock.runFor(600);
    await roundTrip(page);
    expect((puts().at(-1)!.body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts).toHaveLength(5);
    await page.close();
  });
});

describe('views and colour', () => {
  it('panels as shown: the Proxies panel before any camera is known, its resolution menu inside it; the colour panel before a camera is picked', async () => {
    const page = await openCuts();
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    const proxies = page.getByRole('complementary', { name: 'Proxies' });
    await until(() => logged(`${base}/cuts/proxy-status`, 'GET').length === 1);
    await proxies.getByRole('button', { name: 'Find proxies…' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    await proxies.screenshot({ path: join(SHOTS, 'cuts-proxies-empty.png') });
    // an empty status claims nothing: no "0 of 0", no camera said to have its proxy
    expect(await proxies.innerText()).not.toMatch(/0 of 0|Every camera has its proxy/);
    const panel = (await proxies.boundingBox())!;
    const menu = (await proxies.getByLabel('Playback resolution').boundingBox())!;
    expect(menu.x + menu.width).toBeLessThanOrEqual(panel.x + panel.width);

    await page.getByRole('button', { name: 'Color', exact: true }).click();
    const color = page.getByRole('complementary', { name: 'Color' });
    await color.locator('.color-row').first().waitFor();
    await color.screenshot({ path: join(SHOTS, 'cuts-color-panel.png') });
    // the grading menu names what to do before a camera is picked
    expect(await color.getByLabel('Camera to grade').evaluate((s) => (s as HTMLSelectElement).selectedOptions[0]?.textContent?.trim())).toBeTruthy();
    // the proxies menu sits apart from its words
    const words = await color.locator('.color-proxies').first().evaluate((l) => {
      const r = document.createRange();
      r.selectNodeContents(l.firstChild!);
      return r.getBoundingClientRect();
    });
    const select = (await color.locator('.color-proxies select').first().boundingBox())!;
    expect(select.y >= words.bottom || select.x >= words.right + 4).toBe(true);
    await page.close();
  });

  it('Split view; colour rows; a conversion change bakes once; kept mounted across tabs', async () => {
    const c = hf().api.state.cuts[P];
    c.bake = { detection: { cam_A7S: { auto_conversion: 'stock:SLog3_SGamut3Cine_to_Rec709', proxies_detected: 'log' }, cam_GoPro: { proxies_detected: 'rec709' } } };
    const page = await openCuts();
    await page.getByRole('radio', { name: 'Split' }).click();
    await page.evaluate(() => localStorage.setItem('quarn.cuts.splitRatio', '0.3'));
    const divider = page.getByRole('separator', { name: 'Resize the wall and the program' });
    await focusOn(divider);
    for (let i = 0; i < 2; i++) await page.keyboard.press('Shift+ArrowLeft');
    await page.screenshot({ path: join(SHOTS, 'cuts-split.png') });
    // the divider drags; a scroll over the tools switches tool
    const body = (await page.locator('.cuts-body').boundingBox())!;
    const d = (await divider.boundingBox())!;
    await page.mouse.move(d.x + 3, d.y + 40);
    await page.mouse.down();
    await page.mouse.move(body.x + 0.6 * (body.width - 330), d.y + 40, { steps: 3 });
    await page.mouse.up();
    await expect.poll(async () => Number(await page.evaluate(() => localStorage.getItem('quarn.cuts.splitRatio')))).toBeCloseTo(0.6, 2);
    await page.getByRole('group', { name: 'Tools' }).hover();
    await page.mouse.wheel(0, 40);
    await expect.poll(() => page.getByRole('button', { name: 'Blade tool' }).getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('v');
    await page.getByRole('button', { name: 'Color' }).click();
    await page.locator('.color-row').nth(2).waitFor();
    await until(() => logged(`${base}/color/bake`, 'POST').length >= 1);
    await page.getByText('Detected from camera metadata: Log').waitFor();
    const before = logged(`${base}/color/bake`, 'POST').length;
    await page.getByRole('combobox', { name: 'cam_FX3 conversion' }).selectOption('stock:DLog_to_Rec709');
    await until(() => logged(`${base}/color/bake`, 'POST').length === before + 1);
    await roundTrip(page);
    expect(logged(`${base}/color/bake`, 'POST')).toHaveLength(before + 1);
    expect(logged(`${base}/color/bake`, 'POST').at(-1)!.body).toMatchObject({ cameras: { cam_FX3: { conversion: 'stock:DLog_to_Rec709' } } });
    await page.getByRole('button', { name: 'Add look' }).click();
    await page.getByRole('group', { name: 'Included' }).getByRole('button', { name: 'HLG to Rec.709' }).click();
    await until(() => (logged(`${base}/color/bake`, 'POST').at(-1)!.body as { look?: unknown[] }).look?.length === 1);
    await page.getByText('1 look · Add a look to all cameras.').waitFor();
    await page.getByRole('button', { name: 'Remove HLG to Rec.709' }).waitFor();
    // a click on a wall cell picks the camera to grade; bypass words the cameras off the program
    await page.locator('#cuts-wall').getByRole('button', { name: 'cam_FX3', exact: true }).click();
    await expect.poll(() => page.getByRole('combobox', { name: 'Camera to grade' }).inputValue()).toBe('cam_FX3');
    expect(await page.locator('.color-row[aria-current="true"]').getAttribute('data-device')).toBe('cam_FX3');
    await page.getByRole('button', { name: 'Bypass' }).click();
    await page.locator('.color-row[data-device="cam_FX3"]').getByText('Not on air · LUT off').waitFor();
    await page.screenshot({ path: join(SHOTS, 'cuts-color.png') });

    const reads = logged(`${base}/cuts`, 'POST').length;
    await page.getByRole('tab', { name: /^Sync/ }).click();
    await page.getByRole('tab', { name: /^Cuts/ }).click();
    await page.locator('.color-row').first().waitFor();
    expect(logged(`${base}/cuts`, 'POST')).toHaveLength(reads);
    await page.close();
  });
});

const NATIVE_ENGINE = {
  engine_available: { value: true },
  engine_clock_probe: { fn: '() => ({ host_ns: window.__fake.hostNs(), seq: 0 })' },
  engine_load_timeline: { value: { generation: 'g1', lanes: [], swapped: [], reopened: [] } },
  engine_locate: { value: { took_ms: 1, starved: [] } },
};

describe('looks and the LUT library', () => {
  it('a look dragged above another bakes in the new order; a library LUT is added from the pick and removed', async () => {
    const h = hf();
    h.api.state.cuts[P].doc = { ...cutsDoc(), color: { look: [{ lut: 'stock:HLG_to_Rec709', intensity: 100 }, { lut: 'stock:NLog_to_Rec709', intensity: 60 }] } };
    h.api.state.lutPick = { entry: { id: 'lib:0a1b2c3d-My_Look_to_Rec709.cube' } };
    const page = await openCuts();
    await page.getByRole('button', { name: 'Color' }).click();
    await until(() => logged(`${base}/color/bake`, 'POST').length >= 1);
    const looks = page.locator('.looks li');
    await looks.nth(1).scrollIntoViewIfNeeded();
    const a = (await looks.nth(1).locator('.look-grip').boundingBox())!;
    const b = (await looks.nth(0).boundingBox())!;
    await page.mouse.move(a.x + 8, a.y + 6);
    await page.mouse.down();
    await page.mouse.move(b.x + 8, b.y + 6, { steps: 4 });
    await page.mouse.up();
    await until(() => (logged(`${base}/color/bake`, 'POST').at(-1)!.body as { look: { lut: string }[] }).look[0].lut === 'stock:NLog_to_Rec709');

    await page.getByRole('button', { name: 'Add look' }).click();
    await page.getByRole('button', { name: 'Add .cube file…' }).click();
    const library = page.getByRole('group', { name: 'Library' });
    await library.getByRole('button', { name: 'My Look to Rec709', exact: true }).waitFor();
    await library.getByRole('button', { name: 'Remove My Look to Rec709' }).click();
    await until(() => logged(`/api/luts/library/${encodeURIComponent('lib:0a1b2c3d-My_Look_to_Rec709.cube')}`, 'DELETE').length === 1);
    await page.getByText('No LUTs in your library.').waitFor();
    await page.close();
  });
});

describe('tour', () => {
  it('counts 1 to 9 and ends with Done; its colour, Views and Proxies steps hold the Color button, the view switch and the proxies count', async () => {
    hf().api.state.cuts[P].proxyStatus = { cameras: [{ device_id: 'cam_A7S', has_proxy: true }, { device_id: 'cam_FX3', has_proxy: true }, { device_id: 'cam_GoPro', has_proxy: false }] };
    const page = await openCuts({ unseen: ['cuts', 'cuts.new-033'] });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    const highlight = page.locator('.tour-highlight');
    const held = async (el: Locator) => {
      const h = (await highlight.boundingBox())!;
      const b = (await el.boundingBox())!;
      return b.x >= h.x && b.y >= h.y && b.x + b.width <= h.x + h.width && b.y + b.height <= h.y + h.height;
    };
    const shots: Record<string, { shot: string; held: () => Locator[] }> = {
      'Reframe and Color': { shot: 'cuts-tour-color.png', held: () => [page.getByRole('button', { name: 'Color', exact: true })] },
      Views: { shot: 'cuts-tour-views.png', held: () => ['Multicam', 'Program', 'Split'].map((v) => page.getByRole('radio', { name: v })) },
      Proxies: { shot: 'cuts-tour-proxies.png', held: () => [page.getByRole('complementary', { name: 'Proxies' }).getByText('2 of 3')] },
    };
    const titles: string[] = [];
    for (let i = 1; i <= 9; i++) {
      await card.locator('.tour-count', { hasText: `${i} / 9` }).waitFor();
      const title = (await card.locator('h2').textContent())!;
      titles.push(title);
      const step = shots[title];
      if (step) {
        for (const el of step.held()) await expect.poll(() => held(el), { message: title }).toBe(true);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(SHOTS, step.shot) });
      }
      await card.getByRole('button', { name: i === 9 ? 'Done' : 'Next' }).click();
    }
    await card.waitFor({ state: 'detached' });
    expect(titles).toEqual(['Cuts', 'Camera views', 'Reframe and Color', 'Let Ruxo cook', 'The cut timeline', 'The selected cut', 'Views', 'Sequences', 'Proxies']);
    // the panel shown for its step closes with it
    expect(await page.getByRole('complementary', { name: 'Proxies' }).count()).toBe(0);
    await page.close();
  });
});

describe('native wall and proxies', () => {
  it('with the native wall: layout with program zoom, reframe wire with the live ask, baked LUTs with sorted keys, L bypasses, the Proxy switch sends playback', async () => {
    const h = hf();
    const c = h.api.state.cuts[P];
    c.doc = {
      ...cutsDoc(),
      reframe: { cam_A7S: { scale: 150, x: 0, y: 0, rotation: 0 } },
      color: { cameras: { cam_GoPro: { conversion: 'stock:HLG_to_Rec709' }, cam_A7S: { conversion: 'stock:SLog3_SGamut3Cine_to_Rec709', intensity: 80 } } },
    };
    c.engineTimeline = { generation: 'g1', sample_rate: 48_000, lanes: [{ lane_id: 0, kind: 'video', device_id: 'cam_A7S', clips: [{ clip_name: 'A.MP4', start_sample: 0, length_samples: 180 * 48_000, src_offset_sample: 0 }] }] };
    c.proxyStatus = { cameras: [{ device_id: 'cam_A7S', name: 'cam_A7S', has_proxy: true }, { device_id: 'cam_FX3', name: 'cam_FX3', has_proxy: true }, { device_id: 'cam_GoPro', name: 'cam_GoPro', has_proxy: false }] };
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: NATIVE_ENGINE } });
    await page.addInitScript({ path: FAKE_VIDEO });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Club Night/ }).click();
    await page.getByRole('tab', { name: /^Cuts/ }).click();
    await page.locator('.cuts-canvas').waitFor();
    const calls = async (cmd: string) => (await bridgeCalls(page)).filter((x) => x.cmd === cmd);
    await page.locator('.cam-grid[data-mode="native"]').waitFor();
    await expect.poll(async () => (await calls('video_set_layout')).length).toBeGreaterThan(0);
    const layout = (await calls('video_set_layout')).at(-1)!.args as { cells: { id: string; role: string }[]; program_zoom: Record<string, unknown>[] };
    expect(layout.cells.map((x) => x.id).sort()).toEqual(['cuts-wall:cam_A7S', 'cuts-wall:cam_FX3', 'cuts-wall:cam_GoPro']);
    expect(layout.program_zoom[1]).toEqual({ start_sample: 960_000, end_sample: 1_920_000, device_id: 'cam_FX3', start_scale: 1, end_scale: 1.2, frame_rate: 25 });
    await expect.poll(async () => (await calls('video_set_reframe')).length).toBeGreaterThan(0);
    const wire = ((await calls('video_set_reframe')).at(-1)!.args as { reframe: { cameras: Record<string, unknown>; live: unknown; bypass: boolean } }).reframe;
    expect(wire).toMatchObject({ cameras: { cam_A7S: { scale: 150, x: 0, y: 0, rotation: 0 } }, live: null, bypass: false });
    await expect.poll(async () => (await calls('video_set_luts')).length).toBe(1);
    const first = (await calls('video_set_luts'))[0].args as { luts: Record<string, unknown>; bypass: boolean };
    expect(Object.keys(first.luts)).toEqual(['cam_A7S', 'cam_GoPro']);
    expect(first.bypass).toBe(false);
    await page.keyboard.press('l');
    await expect.poll(async () => ((await calls('video_set_luts')).at(-1)?.args as { bypass: boolean }).bypass).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('quarn.cuts.lutBypass'))).toBe('1');

    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    await page.getByText('cam_GoPro has no proxy and plays the original.').waitFor();
    await expect.poll(async () => (await calls('video_set_playback')).at(-1)?.args).toEqual({ proxy: true, resolution_denom: 1 });
    await page.getByRole('switch', { name: 'Proxy' }).click();
    await expect.poll(async () => (await calls('video_set_playback')).at(-1)?.args).toEqual({ proxy: false, resolution_denom: 1 });

    // a scale drag in the inspector: the wire carries the live ask while the pointer is down
    await page.getByRole('radio', { name: 'Split' }).click();
    await page.keyboard.press('r');
    const slider = page.getByRole('slider', { name: 'scale' });
    const box = (await slider.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 3 });
    const liveWire = async () => ((await calls('video_set_reframe')).at(-1)?.args as { reframe: { live: { device_id: string; start_sample: unknown; ask: { scale: number } } | null } }).reframe.live;
    await expect.poll(async () => (await liveWire())?.device_id).toBe('cam_A7S');
    expect((await liveWire())!.start_sample).toBeNull();
    await page.mouse.up();
    await expect.poll(liveWire).toBeNull();
    // the navigator: bound to the program's clip, the window of the new scale updated as the drag goes
    const nav = async () => (await calls('video_set_reframe_navigator')).map((x) => (x.args as { request: Record<string, unknown> }).request);
    await expect.poll(async () => (await nav()).map((r) => r.op)).toContain('update');
    const bind = (await nav()).find((r) => r.op === 'bind')!;
    expect(bind).toMatchObject({ expected_generation: 'g1', device_id: 'cam_A7S', segment: { clip_name: 'A.MP4', start_sample: 0, length_samples: 8_640_000, src_offset_sample: 0 }, at_sample: 0 });
    const last = (await nav()).filter((r) => r.op === 'update').at(-1)!.visual as { polygon: number[][]; rect_css: { width: number } };
    expect(last.polygon[0][0]).toBeCloseTo(0.25, 2);
    expect(last.rect_css.width).toBeGreaterThan(0);
    await page.screenshot({ path: join(SHOTS, 'cuts-native.png') });
    // the New sequence menu opens over the wall: the layout leaves it uncovered
    const holes = async () => ((await calls('video_set_layout')).at(-1)!.args as { holes: unknown[] }).holes.length;
    const closedHoles = await holes();
    await page.getByRole('button', { name: 'New sequence' }).click();
    await expect.poll(holes).toBe(closedHoles + 1);
    await page.getByRole('button', { name: 'New sequence' }).click();
    // the screen stays mounted on another tab, with the wall hidden
    await page.getByRole('tab', { name: /^Sync/ }).click();
    await expect.poll(async () => (await calls('video_set_hidden')).at(-1)?.args).toEqual({ hidden: true });
    await page.close();
  });

  it('Find proxies links the chosen pairs and the panel reads the proxy state again; Generate sends its body; the wall refreshes and a job is followed with the panel closed', async () => {
    const h = hf();
    const c = h.api.state.cuts[P];
    h.api.state.pickFolder = '/Volumes/Show/Proxies';
    c.proxyJob = { events: [['proxy_started', { total: 2 }], ['proxy_clip_done', {}]], dropAfter: 2 };
    c.findReply = {
      groups: [
        { device_id: 'cam_A7S', name: 'cam_A7S', clips: [{ clip_name: 'A.MP4', candidates: [{ path: '/Volumes/Show/Proxies/A_Proxy.mp4' }] }] },
        { device_id: 'cam_FX3', name: 'cam_FX3', clips: [{ clip_name: 'F.MP4', candidates: [{ path: '/Volumes/Show/Proxies/F_Proxy.mp4' }] }, { clip_name: 'F2.MP4', candidates: [] }] },
      ],
    };
    const page = await openCuts();
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    await until(() => logged(`${base}/cuts/proxy-status`, 'GET').length === 1);
    await page.getByRole('button', { name: 'Find proxies…' }).click();
    await page.getByRole('button', { name: 'Choose folder…' }).click();
    await page.getByText('Not found').waitFor();
    await page.getByRole('button', { name: 'Link 2 proxies' }).click();
    await until(() => logged(`${base}/proxies/link`, 'POST').length === 1);
    expect(logged(`${base}/proxies/link`, 'POST')[0].body).toEqual({
      root: '/Volumes/Show/Proxies',
      links: [
        { device_id: 'cam_A7S', clip_name: 'A.MP4', path: '/Volumes/Show/Proxies/A_Proxy.mp4' },
        { device_id: 'cam_FX3', clip_name: 'F.MP4', path: '/Volumes/Show/Proxies/F_Proxy.mp4' },
      ],
    });
    await until(() => logged(`${base}/cuts/proxy-status`, 'GET').length === 2);
    // the page grid asks for its sources again
    const videoRound = (p: string) => hf().api.state.log.some((r) => r.path === `${base}/cuts/video/cam_A7S/A.MP4` && r.query.p === p);
    await until(() => videoRound('1'));

    await page.getByRole('button', { name: /proxies…$/ }).first().click();
    await page.getByRole('radio', { name: '720p' }).check();
    await page.getByRole('listitem').filter({ hasText: 'cam_GoPro' }).getByRole('checkbox', { name: 'Leave it out' }).check();
    await page.getByRole('button', { name: 'Generate', exact: true }).click();
    await until(() => logged(`${base}/cuts/proxies/generate`, 'POST').length === 1);
    expect(logged(`${base}/cuts/proxies/generate`, 'POST')[0].body).toEqual({ device_ids: ['cam_A7S', 'cam_FX3'], height: 720, watermark: false });
    // the job's stream breaks after two events and the status knows no job: the lost text, the proxy state read again
    await page.getByText('connection to the proxy job was lost').waitFor();
    expect(logged(`${base}/cuts/proxies/status`, 'GET')[0].query.job_id).toMatch(/^proxy-\d+$/);
    await until(() => logged(`${base}/cuts/proxy-status`, 'GET').length === 3);
    await until(() => videoRound('2'));
    // with the panel closed a finished proxy job of the project still refreshes the wall
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    await expect.poll(() => page.getByRole('complementary', { name: 'Proxies' }).count()).toBe(0);
    await page.evaluate((p) => window.dispatchEvent(new CustomEvent('quarn:jobs-done', { detail: { kind: 'proxy.video', project: p } })), P);
    await until(() => videoRound('3'));

    // a job started from a camera's menu is followed with the panel closed; reopened, the panel shows it running
    c.proxyJob = { events: [['proxy_started', { total: 2 }]] };
    const streams = () => logged(`${base}/cuts/proxies/stream`, 'GET').length;
    const streamsBefore = streams();
    await page.locator('#cuts-wall').getByRole('button', { name: 'Commands for cam_FX3' }).click();
    await page.getByRole('menuitem', { name: 'Generate proxy' }).click();
    await page.getByRole('button', { name: 'Generate', exact: true }).click();
    await until(() => logged(`${base}/cuts/proxies/generate`, 'POST').length === 2);
    // the page opens the job's stream once the start is answered: events go out only after that
    await until(() => streams() > streamsBefore);
    h.api.cuts.emit(P, 'proxy_clip_done', {});
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    await page.getByText('Proxies: 1 of 2 ready').waitFor();
    expect(await page.getByRole('button', { name: 'Preparing proxies…' }).isDisabled()).toBe(true);
    h.api.cuts.emit(P, 'proxy_done', {});
    await until(() => videoRound('4'));
    await page.getByRole('button', { name: /^(Prepare|Build)/ }).waitFor();
    await page.close();
  });
});

describe('reframe', () => {
  it('the inspector over the program picture: scale and rotation saved as the camera values', async () => {
    const page = await openCuts();
    await page.getByRole('radio', { name: 'Program' }).click();
    await page.keyboard.press('r');
    await page.getByRole('complementary', { name: 'Reframe picture' }).waitFor();
    await page.getByText('Sharp to 200 %').waitFor();
    await page.getByRole('slider', { name: 'scale' }).fill('150');
    await page.getByRole('slider', { name: 'rotation' }).fill('5');
    await until(() => puts().length >= 1);
    await expect.poll(() => (puts().at(-1)!.body as { document: { reframe?: Record<string, unknown> } }).document.reframe?.cam_A7S).toEqual({ scale: 150, x: 0, y: 0, rotation: 5 });
    // the program plays the clip in the page with the reframe as CSS
    const video = page.locator('#cuts-program video[data-visible="1"]');
    await expect.poll(() => video.getAttribute('data-reframed')).toBe('true');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    expect(await video.evaluate((v: HTMLVideoElement) => v.style.getPropertyValue('--rf-transform'))).toMatch(/rotate\(5deg\)/);
    await page.screenshot({ path: join(SHOTS, 'cuts-reframe.png') });

    // on the picture: a drag moves (one save of the gesture), Alt-drag turns; a typed value; B shows the picture before
    const pic = (await page.locator('.cuts-program').boundingBox())!;
    const camValue = async () => (puts().at(-1)!.body as { document: { reframe?: Record<string, { x: number; rotation: number; scale: number }> } }).document.reframe?.cam_A7S;
    await page.mouse.move(pic.x + pic.width / 2, pic.y + pic.height / 2);
    await page.mouse.down();
    await page.mouse.move(pic.x + pic.width / 2 + pic.width * 0.1, pic.y + pic.height / 2, { steps: 4 });
    await page.mouse.up();
    await expect.poll(async () => Math.round((await camValue())?.x ?? 0)).toBe(10);
    await page.keyboard.down('Alt');
    await page.mouse.move(pic.x + 100, pic.y + 100);
    await page.mouse.down();
    await page.mouse.move(pic.x + 140, pic.y + 100, { steps: 2 });
    await page.mouse.up();
    await page.keyboard.up('Alt');
    await expect.poll(async () => (await camValue())?.rotation).toBe(7);
    await page.getByRole('button', { name: 'Type the scale' }).click();
    await page.getByRole('textbox', { name: 'scale value' }).fill('180');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await camValue())?.scale).toBe(180);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('b');
    await expect.poll(() => video.getAttribute('data-reframed')).toBeNull();
    await page.keyboard.press('b');
    await expect.poll(() => video.getAttribute('data-reframed')).toBe('true');

    // the level tool: a 10 px line changes nothing; a line rising 5° turns the picture back by 5° (7° → 2°)
    await page.getByRole('button', { name: 'Level (G)' }).click();
    await until(() => logged(`${base}/cuts/still/cam_A7S/A.MP4`, 'GET').length > 0);
    expect(logged(`${base}/cuts/still/cam_A7S/A.MP4`, 'GET')[0].query).toEqual({ t: '0.000', lut: '1' });
    const box = (await page.locator('.cuts-program').boundingBox())!;
    const line = async (dx: number, dy: number) => {
      await page.mouse.move(box.x + 100, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x + 100 + dx, box.y + 200 + dy, { steps: 3 });
      await page.mouse.up();
    };
    // the edits so far are saved: the page has nothing unsaved left
    const saving = page.locator('.cuts-save');
    await expect.poll(() => saving.textContent()).toBe('');
    await roundTrip(page);
    const n = puts().length;
    await line(10, 0);
    // the page has taken the line in (and would show an edit as unsaved at once)
    await roundTrip(page);
    expect(await saving.textContent()).toBe('');
    expect(puts()).toHaveLength(n);
    await line(Math.round(200 * Math.cos(Math.PI / 36)), -Math.round(200 * Math.sin(Math.PI / 36)));
    await expect.poll(() => (puts().at(-1)!.body as { document: { reframe?: Record<string, { rotation: number }> } }).document.reframe?.cam_A7S.rotation).toBeCloseTo(2, 0);
    await page.close();
  });
});

describe('playback', () => {
  it('Space plays the mix and the page grid follows it; a camera key while playing cuts live at the playhead', async () => {
    // outside the desktop program the mix plays in the page (an empty mix: only its clock matters here)
    hf().api.state.audio[P] = { mix: { channels: {} }, timeline: { sample_rate: 48_000, lanes: [] } };
    hf().api.state.cuts[P].doc = { ...cutsDoc(), reframe: { cam_A7S: { scale: 150, x: 10, y: 0, rotation: 3 } } };
    const page = await openCuts();
    await page.getByRole('radio', { name: 'Split' }).click();
    const program = page.locator('#cuts-program video[data-visible="1"]');
    const video = page.locator('#cuts-wall [data-cell="cuts-wall:cam_A7S"] video[data-visible="1"]');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    // a click on the timeline puts the playhead there (and the focus on the page)
    const at = await xOf(page, 1);
    await page.mouse.click(at.x, at.y);
    await page.keyboard.press(' ');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime)).toBeGreaterThan(1.6);
    expect(await video.evaluate((v: HTMLVideoElement) => v.paused)).toBe(false);
    // the program cell plays the same WebM with the camera's reframe as CSS
    await expect.poll(() => program.evaluate((v: HTMLVideoElement) => v.currentTime)).toBeGreaterThan(1.6);
    expect(await program.getAttribute('data-reframed')).toBe('true');
    expect(await program.evaluate((v: HTMLVideoElement) => v.style.getPropertyValue('--rf-transform'))).toMatch(/rotate\(3deg\)/);
    await page.screenshot({ path: join(SHOTS, 'cuts-grid-playing.png') });
    await page.keyboard.press('3');
    await page.keyboard.press(' ');
    await until(() => puts().length === 1);
    const cuts = (puts()[0].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts;
    // the live cut lands on the nearest bar (every 2 s from 0.25 s) near the playhead, before the 20 s cut
    const born = cuts.find((x) => x.device_id === 'cam_GoPro' && x.t_start_sec < 20)!;
    expect(born).toMatchObject({ user_touched: true });
    expect([2.25, 4.25]).toContain(born.t_start_sec);
    await page.close();
  });
});

describe('notices', () => {
  it('a draft cut says so until a finished job brings the ready grid', async () => {
    const c = hf().api.state.cuts[P];
    c.doc = { ...cutsDoc(), sequences: cutsDoc().sequences.map((q) => ({ ...q, draft: true })) };
    c.grid = { ...c.grid, draft: true };
    const page = await openCuts();
    await page.getByText('Draft cut. Beat grid still being analyzed.').waitFor();
    c.grid = { ...c.grid, draft: false };
    await page.evaluate((p) => window.dispatchEvent(new CustomEvent('quarn:jobs-done', { detail: { kind: 'sync.run', project: p } })), P);
    await page.getByText('Beat grid ready. Cook again to snap cuts to it.').waitFor();
    await page.close();
  });

  it('no video in the engine timeline: the first skipped reason in order', async () => {
    hf().api.state.cuts[P].engineTimeline = { video_lanes: [{ device_id: 'cam_A7S', clips: [] }], skipped: [{ reason: 'no-clips' }, { reason: 'unreadable' }] };
    const page = await openCuts();
    await page.getByText('No video in the timeline').waitFor();
    await page.getByText("Ruxo couldn't read those camera files. Check the originals.").waitFor();
    await page.close();
  });
});

describe('quitting', () => {
  it('an edit made just before quitting is saved before the program quits', async () => {
    const h = hf();
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: {} });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Club Night/ }).click();
    await page.getByRole('tab', { name: /^Cuts/ }).click();
    await page.locator('.cuts-canvas').waitFor();
    await page.waitForFunction(() => (window as any).__fake.listening('quarn://close-requested') > 0);
    await page.keyboard.press('2');
    // the page has taken the key: the change waits to be saved, or is on its way
    await until(async () => puts().length > 0 || (await page.locator('.cuts-save').textContent()) !== '');
    await page.evaluate(() => (window as any).__fake.closeRequest());
    await page.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === 'quit_confirmed'));
    expect(puts()).toHaveLength(1);
    expect((puts()[0].body as { document: ReturnType<typeof cutsDoc> }).document.sequences[0].cuts[0]).toMatchObject({ device_id: 'cam_FX3', user_touched: true });
    await page.close();
  });
});
