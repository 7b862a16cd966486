// The focus stays where the user is, in both engines (Chromium and the desktop window's
// WebKitGTK): on the tour card's Next from card to card, on a control busy with its own
// action (the DJ feed changed by a key, Normalize levels pressed with Enter), and on controls held
// while an action runs (the mixer's while a measurement runs, the Export targets while an export
// does), where the next Space reaches the held control and nothing else. It is never left on the
// page: a tour that opened with a project, whose opener (the Home row) is gone, gives it to the
// first control of the screen's main region. A stepper pressed to its end (the Reframe panel's own
// reframes, the stopwatch dialog's clips and frames) keeps the focus too, and so does a field that
// cannot be changed now (a sequence with nothing to render), which refuses the change. A ring
// shows wherever the keyboard moved the focus, the browser or the kit moving it, and not where
// the mouse put it.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import type { Page } from './driver/page';
import { focusedName as focused } from './controls';
import { cutsDoc, cutsFixture, openCuts, P as CUTS_PROJECT } from './cutsFixtures';
import { FAKE_ENGINE, harnessForFile, SHOTS, until, focusOn } from './harness';
import { showDoc, showScript } from './syncFixtures';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);

describe('the Cuts tour', () => {
  it('keeps the focus on Next from card to card, so Enter walks on; Escape ends it with the focus back on the Cuts tab', async () => {
    const page = await openCuts(hf(), { unseen: ['cuts', 'cuts.new-033'] });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.locator('.tour-count', { hasText: '1 / 9' }).waitFor();
    await expect.poll(() => focused(page)).toBe('Next');
    for (const n of [2, 3]) {
      await page.keyboard.press('Enter');
      await card.locator('.tour-count', { hasText: `${n} / 9` }).waitFor();
      await expect.poll(() => focused(page)).toBe('Next');
    }
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'cuts-tour-enter-enter.png') });
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    expect(await focused(page)).toMatch(/^Cuts/);
    await page.close();
  });
});

describe('the tour that opens with a project', () => {
  /** Opens "Night" from Home by its row and Enter, the Import chapter unseen: its card, at step 1. */
  async function openNight() {
    const h = hf();
    seedNight(h.api.state);
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, tour: { unseen: ['ingest'] } });
    await page.goto(h.pageUrl);
    await focusOn(page.getByRole('button', { name: /Night/ }));
    await page.keyboard.press('Enter');
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.locator('.tour-count', { hasText: /^1 \// }).waitFor();
    return { page, card };
  }
  /** Whether the focus is on the first control of the main region. */
  const onFirstOfMain = (page: Page) =>
    page.evaluate(() => {
      const a = document.activeElement;
      const main = document.querySelector('main');
      if (!a || !main || !main.contains(a)) return `not in the main region: ${a === document.body ? 'body' : a?.outerHTML.slice(0, 80)}`;
      const first = [...main.querySelectorAll<HTMLElement>('button, a[href], input, select, textarea, [tabindex]')].find((el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0);
      return first === a ? 'first of main' : `not the first: ${a.outerHTML.slice(0, 80)}`;
    });

  it.each(['Escape', 'Done'])('ended by %s, gives the focus to the first control of the main region', async (end) => {
    const { page, card } = await openNight();
    if (end === 'Escape') await page.keyboard.press('Escape');
    else {
      // Enter walks card by card to the last, whose Next reads Done
      for (let i = 0; i < 20 && (await focused(page)) !== 'Done'; i++) {
        const count = await card.locator('.tour-count').innerText();
        await page.keyboard.press('Enter');
        await expect.poll(async () => (await card.count()) === 0 || (await card.locator('.tour-count').innerText()) !== count).toBe(true);
        await expect.poll(() => focused(page)).toMatch(/^(Next|Done)$/);
      }
      await page.keyboard.press('Enter');
    }
    await card.waitFor({ state: 'detached' });
    await expect.poll(() => onFirstOfMain(page)).toBe('first of main');
    await page.close();
  });
});

describe('the focus ring', () => {
  /** The focused control's name, whether a ring is drawn round it and whether it matches :focus-visible. */
  const ringOf = (page: Page) =>
    page.evaluate(() => {
      const a = document.activeElement as HTMLElement;
      const s = getComputedStyle(a);
      return { name: (a.getAttribute('aria-label') ?? a.textContent ?? '').trim(), ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2, visible: a.matches(':focus-visible') };
    });

  it('shows on each control Tab moves to in a dialog opened with the mouse, and not on the one the mouse opening focused', async () => {
    const page = await hf().newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(hf().pageUrl);
    const about = page.getByRole('button', { name: 'About' });
    await about.waitFor();
    await page.keyboard.press('Tab');
    await about.click();
    const dialog = page.getByRole('dialog', { name: 'About' });
    await dialog.getByText('Version 0.4.0').waitFor();
    await expect.poll(() => dialog.getByRole('button', { name: 'Copy' }).isEnabled()).toBe(true);
    await focusOn(dialog.getByRole('button', { name: 'Copy' }));
    expect(await ringOf(page)).toEqual({ name: 'Copy', ring: false, visible: false });
    // from the first control to the last: the kit wraps the focus
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => ringOf(page)).toMatchObject({ name: 'Close', ring: true });
    await page.screenshot({ path: join(SHOTS, 'ring-after-shift-tab.png') });
    // back to the first: the browser moves it, and says so as well
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => ringOf(page)).toEqual({ name: 'Copy', ring: true, visible: true });
    await page.close();
  });
});

describe('the Audio page', () => {
  it('a control busy with its own action keeps the focus: the DJ feed changed by ↓, so Space stays with the select; Normalize levels pressed with Enter', async () => {
    const h = hf();
    seedNight(h.api.state);
    const a = h.api.state.audio.Night;
    const result = structuredClone(a.mix);
    const running = { state: 'running', device: 'Desk L', i: 1, n: 1, done_s: 5, total_s: 10 };
    a.measure = [running, running, { state: 'done', result }];
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: FAKE_ENGINE } });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.getByRole('tab', { name: /^Audio/ }).click();
    await page.locator('.strip').first().waitFor();
    const feed = page.getByLabel('DJ feed');
    await focusOn(feed);
    await page.keyboard.press('ArrowDown');
    await until(() => h.api.state.log.some((r) => r.path === '/api/projects/Night/session-source' && r.method === 'PUT'));
    await expect.poll(() => page.locator('.transport-title').innerText()).toBe('DJ feed · Room mic');
    expect(await focused(page)).toBe('DJ feed');
    // whether the page took the next Space for itself
    await page.evaluate(() => window.addEventListener('keydown', (e) => e.key === ' ' && ((window as unknown as { __spaceTaken: boolean }).__spaceTaken = e.defaultPrevented)));
    await page.keyboard.press('Space');
    await expect.poll(() => page.evaluate(() => (window as unknown as { __spaceTaken?: boolean }).__spaceTaken)).toBe(false);
    await page.keyboard.press('Escape');

    await focusOn(page.getByRole('button', { name: 'Normalize levels' }));
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.mix-measure').innerText()).toContain('Measuring Desk L');
    expect(await focused(page)).toBe('Normalize levels');
    await page.locator('.mix-measure').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Normalize levels');
    await page.close();
  });
});

/** Records the control each Space is pressed on (its name as the rules read it) in the page. */
async function recordSpaces(page: Page): Promise<() => Promise<string[]>> {
  await focused(page);
  await page.evaluate(() => {
    const w = window as unknown as { __spaces: string[]; __controls: { nameOf(e: Element): string } };
    w.__spaces = [];
    window.addEventListener('keydown', (e) => e.key === ' ' && w.__spaces.push(w.__controls.nameOf(e.target as Element)), true);
  });
  return () => page.evaluate(() => (window as unknown as { __spaces: string[] }).__spaces);
}

const EXPORT_PROJECT = 'Harbour Live';
const FULL_SET = { id: 'full', label: 'Full set', has_cuts: true, duration: 180 };

/** Opens "Harbour Live", synced, on its Export screen, with the given sequences to render. */
async function openExport(h: ReturnType<typeof hf>, sequences: Array<{ id: string; label: string; has_cuts: boolean; duration: number }>): Promise<Page> {
  const s = h.api.state;
  const P = EXPORT_PROJECT;
  const cams = ['cam_A7S', 'cam_FX3'];
  s.projects = [{ name: P, cameras: 2, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = {
    [P]: {
      name: P, project_path: `/Volumes/Show/${P}`, project_instance: { id: 'inst-1', token: 't1' }, read_only: false, timeline_fps: 25, session_duration_sec: 180,
      cameras: cams.map((id, i) => ({ device_id: id, name: id, order: i + 1 })), audio_sources: [{ device_id: 'desk', name: 'Desk' }], tracks: [],
      pipeline_status: { sync: 'completed' }, sources: [{ presence: 'present' }], notices: [],
      sync_data: { synced: true, corvane_results: cams.map((id) => ({ clip_id: `${id}/a.MP4`, device_id: id, clip_name: 'a.MP4', offset_seconds: 0, duration_seconds: 180, status: 'auto_accepted', resolution: '3840x2160' })) },
    },
  };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  s.jobs = { [P]: [] };
  s.exports[P] = { summary: { cuts: 0, duration_s: 180, cameras: 2, cameras_in_sync: 2 }, sequences };
  const page = await h.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: new RegExp(P) }).click();
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Export/ }).click();
  return page;
}

describe('controls held while an action runs', () => {
  it("the mixer's strips, presets and EQ keep the focus while a measurement runs, and a Space changes nothing", async () => {
    const h = hf();
    seedNight(h.api.state);
    const a = h.api.state.audio.Night;
    a.measureRunning = true;
    a.measure = [{ state: 'running', device: 'Desk L', i: 1, n: 2, done_s: 5, total_s: 10 }];
    const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: FAKE_ENGINE } });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.getByRole('tab', { name: /^Audio/ }).click();
    await page.locator('.strip').first().waitFor();
    await expect.poll(() => page.locator('.mix-measure').innerText()).toContain('Measuring Desk L');
    const spaces = await recordSpaces(page);

    const role = page.locator('.strip .strip-role').first();
    const before = await role.inputValue();
    await focusOn(role);
    expect(await focused(page)).toBe('Role');
    await page.keyboard.press('Space');
    await expect.poll(() => spaces()).toEqual(['Role']);
    expect(await focused(page)).toBe('Role');
    expect(await role.inputValue()).toBe(before);

    await page.locator('.strip .strip-eq').first().click();
    const eq = page.locator('.eq-editor');
    await eq.waitFor();
    for (const name of ['Preset', 'Reset to preset', 'Add band']) {
      await focusOn(eq.getByRole(name === 'Preset' ? 'combobox' : 'button', { name, exact: true }));
      expect(await focused(page)).toBe(name);
      await page.keyboard.press('Space');
      await expect.poll(() => focused(page)).toBe(name);
    }
    expect(await spaces()).toEqual(['Role', 'Preset', 'Reset to preset', 'Add band']);
    expect(await eq.isVisible()).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'mixer-held-while-measuring.png') });
    await page.close();
  });

  it('the Export targets keep the focus while an export runs, and a Space reaches neither them nor the Render section', async () => {
    const h = hf();
    const P = EXPORT_PROJECT;
    const page = await openExport(h, [FULL_SET]);
    const fullSet = page.locator('.render-section').getByRole('checkbox', { name: 'Full set' });
    await fullSet.waitFor();
    const ticked = await fullSet.isChecked();
    const spaces = await recordSpaces(page);
    // the export starts while the focus is on its button
    const premiere = page.getByRole('button', { name: 'Export for Premiere' });
    await focusOn(premiere);
    h.api.live.pushJob('job.upsert', { id: 'xml-1', kind: 'export.xml', project: P, label: 'Export', state: 'running', progress: { done: 1, total: 5 }, result: null });
    await page.getByRole('heading', { name: 'Generating XML' }).waitFor();
    for (const target of ['Export for Premiere', 'Export for DaVinci Resolve']) {
      const button = page.getByRole('button', { name: target });
      await expect.poll(() => button.getAttribute('title')).toBe('An export is already running. Wait for it to finish.');
      await focusOn(button);
      expect(await focused(page)).toBe(target);
      await page.keyboard.press('Space');
      await expect.poll(() => focused(page)).toBe(target);
      expect(await page.getByRole('dialog').count()).toBe(0);
    }
    await page.locator('.screen.export').screenshot({ path: join(SHOTS, 'export-held-while-exporting.png') });
    expect(await spaces()).toEqual(['Export for Premiere', 'Export for DaVinci Resolve']);
    expect(await fullSet.isChecked()).toBe(ticked);
    await page.close();
  });
});

describe('controls whose action cannot run now', () => {
  it('a sequence with nothing to render keeps the focus and refuses its tick, by Space and by the pointer', async () => {
    const page = await openExport(hf(), [FULL_SET, { id: 'draft', label: 'Draft', has_cuts: false, duration: 20 }]);
    const draft = page.locator('.render-section').getByRole('checkbox', { name: 'Draft' });
    await draft.waitFor();
    expect(await draft.isDisabled()).toBe(true);
    const onDraft = () => draft.evaluate((el) => el === el.ownerDocument.activeElement);
    const spaces = await recordSpaces(page);
    await focusOn(draft);
    await page.keyboard.press('Space');
    await expect.poll(() => onDraft()).toBe(true);
    await draft.click({ force: true });
    await expect.poll(() => onDraft()).toBe(true);
    expect(await draft.isChecked()).toBe(false);
    expect(await spaces()).toHaveLength(1);
    expect(await page.locator('.render-go').innerText()).toBe('Render videos');
    await page.close();
  });
});

describe('steppers pressed to their end', () => {
  /** Presses Enter on the focused stepper until `atEnd`, then checks it kept the focus and that a Space reaches it alone. */
  async function pressToEnd(page: Page, spaces: () => Promise<string[]>, name: string, atEnd: () => Promise<boolean>) {
    const before = (await spaces()).length;
    for (let i = 0; i < 40 && !(await atEnd()); i++) {
      await page.keyboard.press('Enter');
      await expect.poll(() => focused(page)).toBe(name);
    }
    expect(await atEnd()).toBe(true);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await expect.poll(() => focused(page)).toBe(name);
    expect((await spaces()).slice(before)).toEqual([name]);
  }

  it("the Reframe panel's previous and next own reframe keep the focus at the first and the last, and a Space reaches nothing else", async () => {
    const h = hf();
    const doc = cutsDoc();
    const cuts = doc.sequences[0].cuts;
    for (const i of [0, 2]) Object.assign(cuts[i], { reframe: { device_id: 'cam_A7S', x: 10 * (i + 1) } });
    h.api.state.cuts[CUTS_PROJECT].doc = doc;
    const page = await openCuts(h);
    const spaces = await recordSpaces(page);
    await page.getByRole('radio', { name: 'Program' }).click();
    await page.keyboard.press('r');
    const panel = page.getByRole('complementary', { name: 'Reframe picture' });
    await panel.waitFor();
    const next = panel.getByRole('button', { name: 'Next own reframe' });
    const previous = panel.getByRole('button', { name: 'Previous own reframe' });
    await expect.poll(() => previous.isDisabled()).toBe(true);
    const playing = () => page.evaluate(() => [...document.querySelectorAll('video')].some((v) => !v.paused));
    await focusOn(next);
    await pressToEnd(page, spaces, 'Next own reframe', () => next.isDisabled());
    expect(await previous.isDisabled()).toBe(false);
    await focusOn(previous);
    await pressToEnd(page, spaces, 'Previous own reframe', () => previous.isDisabled());
    await panel.screenshot({ path: join(SHOTS, 'reframe-own-at-first.png') });
    expect(await playing()).toBe(false);
    await page.close();
  });

  it("the stopwatch dialog's clip pager and frame nudge keep the focus at their ends, and a Space reaches nothing else", async () => {
    const h = hf();
    const s = h.api.state;
    const P = 'Docks & Co #1';
    s.projects = [{ name: P, cameras: 3, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
    s.documents = { [P]: showDoc(P) };
    s.openJobs = { [P]: { state: 'done', result: { name: P } } };
    const proof = (n: number) => ({ clip_id: `cam-x/X00${n}.MOV`, clip_name: `X00${n}.MOV`, value_text: `00:12:0${n}.4`, t_sec: 1, box: null });
    s.sync[P] = showScript({
      stopwatch: {
        available: true, scanning: false, unread: 0,
        cameras: [{
          device_id: 'cam-x', name: 'Side Phone', state: 'placed', clips_stopwatch: 2, placed: { stopwatch: 2, follows: 0, clock: 0 }, manual: 0,
          candidates: [{ device_id: 'room', name: 'Room Zoom', fits: 2, total: 2, places: 2, duration_sec: 3_420 }], suggested_device_id: 'room',
          proofs: [proof(1), proof(2)], link: { mode: 'recording', recording_device_id: 'room', recording_name: 'Room Zoom', nudge_frames: 27 },
        }],
      },
    });
    const page = await h.newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: /Docks/ }).click();
    await page.locator('.top-bar').waitFor();
    await page.getByRole('tab', { name: /^Sync/ }).click();
    await page.locator('.sw-row', { hasText: 'Side Phone' }).getByRole('button', { name: 'Change' }).click();
    const dialog = page.getByRole('dialog', { name: 'Whose stopwatch is this?' });
    await dialog.getByText('Clip 1 of 2').waitFor();
    const spaces = await recordSpaces(page);
    const output = dialog.locator('output');
    await focusOn(dialog.getByRole('button', { name: 'Next clip' }));
    await pressToEnd(page, spaces, 'Next clip', async () => (await dialog.getByText('Clip 2 of 2').count()) === 1);
    await focusOn(dialog.getByRole('button', { name: 'One frame later' }));
    await pressToEnd(page, spaces, 'One frame later', async () => (await output.textContent()) === '+30 frames');
    await dialog.screenshot({ path: join(SHOTS, 'stopwatch-nudge-at-end.png') });
    expect(await output.textContent()).toBe('+30 frames');
    expect(await dialog.isVisible()).toBe(true);
    await page.close();
  });
});
