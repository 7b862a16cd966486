// The Export screen on the built bundle: figures and the edit strip, the XML export waiting for
// a stale mix, the mix wait's end, renders and the framing step, and framing saved through the
// one cuts store beside the hidden Cuts screen.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { harnessForFile, pausedClock, roundTrip, runClockUntil, SHOTS, until, focusOn } from './harness';
import { stampRequests } from './patience';

const hf = harnessForFile();
const P = 'Harbour Live';
const base = `/api/projects/${encodeURIComponent(P)}`;
const W = 81 / 256;

const clip = (device: string, name: string, off: number, dur: number) => ({ clip_id: `${device}/${name}`, device_id: device, clip_name: name, offset_seconds: off, duration_seconds: dur, status: 'auto_accepted', resolution: '3840x2160' });
const beats: number[] = [];
for (let t = 0.25; t < 180; t += 0.5) beats.push(t);
const bars = beats.filter((_, i) => i % 4 === 0);
const cams = ['cam_A7S', 'cam_FX3', 'cam_GoPro', 'cam_Pocket', 'cam_R5'];

function projectDoc() {
  return {
    name: P,
    project_path: `/Volumes/Show/${P}`,
    project_instance: { id: 'inst-1', token: 't1' },
    read_only: false,
    timeline_fps: 25,
    session_duration_sec: 180,
    cameras: cams.map((id, i) => ({ device_id: id, name: id, order: i + 1 })),
    audio_sources: [{ device_id: 'desk', name: 'Desk' }],
    tracks: [{ title: 'Track One', start_time: 60, end_time: 140 }],
    pipeline_status: { sync: 'completed' },
    sources: [{ presence: 'present' }],
    notices: [],
    sync_data: { synced: true, corvane_results: cams.map((id) => clip(id, `${id}.MP4`, 0, 180)) },
  };
}

const cutsDoc = () => ({
  active_sequence: 'full',
  sequences: [
    {
      id: 'full',
      label: 'Full set',
      cuts: [0, 20, 40, 64.25, 90, 100, 128.25, 150].map((t, i) => ({ t_start_sec: t, device_id: cams[i % 5], zoom: null })),
    },
  ],
});

const summary = {
  cuts: 8, drops: 2, duration_s: 180, project_identity: { project_id: 'hl-1' }, project_instance: { id: 'inst-1', token: 't1' },
  clips_linked: 4, clips_total: 5, cameras_in_sync: 5, cameras: 5, audio_format: 'WAV 48 kHz · 24 bit', fps: 25, resolution: '3840×2160', boosts: null, coverage_pct: 99.6, uncovered_s: 42,
};

beforeEach(() => {
  const s = hf().api.state;
  s.log.length = 0;
  s.projects = [{ name: P, cameras: 5, tracks: 1, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = { [P]: projectDoc() };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  s.jobs = { [P]: [] };
  s.cuts[P] = { doc: cutsDoc(), put: [], grid: { beats, bars, drops: [64.25, 128.25] }, luts: [] };
  s.premiereVersions = { default: 2027, delay: 0 };
  s.exports[P] = {
    summary,
    sequences: [
      { id: 'full', label: 'Full set', has_cuts: true, duration: 180 },
      { id: 'seq-1', label: 'Track One Drop 1', has_cuts: true, duration: 32 },
      { id: 'seq-2', label: 'Draft', has_cuts: false, duration: 20 },
    ],
  };
});

const logged = (path: string, method?: string) => hf().api.state.log.filter((r) => r.path === path && (!method || r.method === method));
const exports = () => logged(`${base}/export`, 'POST');

async function open(tab: 'Export' | 'Cuts' = 'Export', opts: { clock?: boolean } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1440, height: 1000 } });
  if (opts.clock) await pausedClock(page);
  await page.goto(h.pageUrl);
  if (opts.clock) await page.clock.runFor(500);
  await page.getByRole('button', { name: new RegExp(P) }).click();
  if (opts.clock) for (let i = 0; i < 20 && !(await page.locator('.top-bar').isVisible()); i++) await page.clock.runFor(300);
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
  await page.locator(tab === 'Export' ? '.screen.export' : '.cuts-canvas').waitFor();
  return page;
}

/** Runs the page clock 1.4 s, then in 100 ms steps until `cond` holds (the page schedules its next read only once an answer is in). */
async function stepUntil(page: Page, cond: () => boolean) {
  await page.clock.runFor(1_400);
  await runClockUntil(page, cond, 100);
}

async function exportWith(page: Page, target: 'Premiere' | 'DaVinci Resolve', mixed: boolean, shot?: string) {
  await page.getByRole('button', { name: `Export for ${target}` }).click();
  const dialog = page.getByRole('dialog', { name: `Export for ${target}` });
  await dialog.getByLabel(mixed ? "Mixed stems, from the mix engine's render" : 'Original stems, as recorded').check();
  if (shot) await dialog.screenshot({ path: join(SHOTS, shot), animations: 'disabled' });
  await dialog.getByRole('button', { name: 'Export', exact: true }).click();
}

describe('figures and edit strip', () => {
  it('shows the six figures and the strip with its drops', async () => {
    const page = await open();
    const figs = page.locator('.export-figures li');
    await until(() => true);
    await expect.poll(() => figs.count()).toBe(6);
    await expect.poll(() => figs.nth(0).innerText()).toContain('5 clips · 1 not linked · 5/5 in sync');
    expect(await figs.nth(5).innerText()).toContain('99% · 42 s not covered');
    const strip = page.locator('.export-strip');
    await expect.poll(() => strip.getAttribute('data-shots')).toBe('8');
    expect(await strip.getAttribute('data-drops')).toBe('2');
    expect(await page.locator('.export-header h2').innerText()).toBe('Ready to export');
    await page.locator('.screen.export').screenshot({ path: join(SHOTS, 'export-figures.png') });
    // the options dialog gives the focus back to its button
    const premiere = page.getByRole('button', { name: 'Export for Premiere' });
    await premiere.click();
    const dialog = page.getByRole('dialog', { name: 'Export for Premiere' });
    expect(await dialog.getByLabel('2027').isChecked()).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await premiere.evaluate((b) => b === document.activeElement)).toBe(true);
    await page.close();
  });

  it("an empty summary shows the project's own figures, and a dash for what nobody knows", async () => {
    const s = hf().api.state;
    s.exports[P].summary = {};
    const doc = projectDoc();
    doc.cameras = doc.cameras.slice(0, 2).map((c, i) => ({ ...c, clip_count: 3 - i }));
    s.documents[P] = doc;
    const page = await open();
    const figs = page.locator('.export-figures li');
    await expect.poll(() => figs.count()).toBe(6);
    await expect
      .poll(() => figs.evaluateAll((els) => els.map((e) => [e.querySelector('.figure-value')!.textContent, e.querySelector('.figure-label')!.textContent])))
      .toEqual([['2', 'Cameras'], ['1', 'Audio track'], ['3 min', 'Duration'], ['1', 'Tracklist'], ['–', 'Drops'], ['0', 'Cuts']]);
    expect(await figs.nth(0).innerText()).toContain('5 clips');
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.screen.export').screenshot({ path: join(SHOTS, 'export-empty-summary.png') });
    await page.close();
  });
});

describe('XML export', () => {
  it('a stale mix: "Rendering mix", then the export resumes by itself', async () => {
    const e = hf().api.state.exports[P];
    e.replies = [{ status: 'mix_rendering', job_id: 'm1' }, { status: 'ok', job_id: 'x1', target: 'premiere', output_path: '/Volumes/Show/Harbour Live/export/premiere/export.xml', prproj_path: '/Volumes/Show/Harbour Live/export/Harbour Live.prproj', mixed_stems: 3, mix_included: true }];
    e.mixStatus = [{ status: 'running' }, { status: 'done' }];
    const page = await open('Export', { clock: true });
    await exportWith(page, 'Premiere', true);
    await page.getByRole('heading', { name: 'Rendering mix' }).waitFor();
    expect(await page.locator('.export-line').innerText()).toBe('Rendering the audio mix first. Export continues automatically…');
    await page.clock.runFor(1_500);
    await until(() => logged(`${base}/mix/render-status`).length === 1);
    await stepUntil(page, () => exports().length === 2);
    await page.getByRole('heading', { name: 'Export complete' }).waitFor();
    expect(exports()).toHaveLength(2);
    expect(exports()[1].body).toMatchObject({ sequence_audio: 'auto', target: 'premiere', premiere_version: 2027, project_identity: { project_id: 'hl-1' }, keep_delivered: false });
    expect(logged(`${base}/mix/render-status`)[0].query).toEqual({ job_id: 'm1' });
    expect(await page.locator('.export-outcome').innerText()).toContain('Saved to /Volumes/Show/Harbour Live/export/premiere/export.xml');
    expect(await page.locator('.export-pills').innerText()).toContain('Audio: 3 mixed stems + muted mix');
    await page.getByRole('button', { name: 'Reveal in file manager' }).click();
    await until(() => logged('/api/reveal-path').length === 1);
    expect(logged('/api/reveal-path')[0].body).toEqual({ path: '/Volumes/Show/Harbour Live/export/Harbour Live.prproj' });
    await page.close();
  });

  it('the mix wait ends with "Export failed." after a 404, and after 20 failed reads', async () => {
    const e = hf().api.state.exports[P];
    e.replies = [{ status: 'mix_rendering', job_id: 'm1' }];
    e.mixStatus = [404];
    const page = await open('Export', { clock: true });
    await exportWith(page, 'Premiere', true);
    await page.getByRole('heading', { name: 'Rendering mix' }).waitFor();
    await page.clock.runFor(1_500);
    await page.getByRole('alert').filter({ hasText: 'Export failed.' }).waitFor();
    expect(await page.locator('.export-header h2').innerText()).toBe('Ready to export');

    e.mixStatus = [500];
    hf().api.state.log.length = 0;
    await exportWith(page, 'Premiere', true);
    await page.getByRole('heading', { name: 'Rendering mix' }).waitFor();
    const reads = () => logged(`${base}/mix/render-status`).length;
    for (let i = 1; i < 20; i++) {
      await stepUntil(page, () => reads() === i);
    }
    expect(await page.locator('.export-header h2').innerText()).toBe('Rendering mix');
    await stepUntil(page, () => reads() === 20);
    await page.getByRole('alert').filter({ hasText: 'Export failed.' }).waitFor();
    expect(logged(`${base}/mix/render-status`)).toHaveLength(20);
    await page.close();
  });

  it('Premiere before the version default arrived: after 1,500 ms the export goes out with 2027', async () => {
    hf().api.state.premiereVersions = { default: 2026, delay: 3_000 };
    const page = await open('Export', { clock: true });
    await exportWith(page, 'Premiere', false);
    await page.getByRole('heading', { name: 'Generating XML' }).waitFor();
    await page.clock.runFor(1_490);
    await roundTrip(page);
    expect(exports()).toHaveLength(0);
    await page.clock.runFor(10);
    await until(() => exports().length === 1);
    expect(exports()[0].body).toMatchObject({ premiere_version: 2027, sequence_audio: 'raw', camera_color: true, track_markers: true, drop_markers: true });
    await page.close();
  });

  it('Keep current, then asked again: nothing exported, with the keeps-asking text', async () => {
    const ask = { status: 'needs_confirm', reason: 'replace_stems', devices: ['Desk', 'Room mic', 'cam_A7S', 'cam_FX3', 'cam_GoPro', 'cam_R5'] };
    hf().api.state.exports[P].replies = [ask, ask];
    const page = await open();
    await exportWith(page, 'DaVinci Resolve', false, 'export-options.png');
    const stems = page.getByRole('alertdialog', { name: 'Replace the stems used by your edit?' });
    await stems.waitFor();
    expect(await stems.innerText()).toContain('DaVinci Resolve will relink to the new audio; the old stems are not kept.');
    expect(await stems.locator('li').allInnerTexts()).toEqual(['Desk', 'Room mic', 'cam_A7S', 'cam_FX3', '+ 2 more']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Keep current');
    await stems.screenshot({ path: join(SHOTS, 'export-stems.png') });
    await stems.getByRole('button', { name: 'Keep current' }).click();
    await page.getByRole('alert').filter({ hasText: 'Nothing was exported: the export keeps asking to replace the stems your edit uses.' }).waitFor();
    expect(exports().map((r) => (r.body as { keep_delivered: boolean }).keep_delivered)).toEqual([false, true]);
    await page.close();
  });
});

describe('finished export jobs', () => {
  it('an export job of the project finished elsewhere is shown once, with the Resolve steps', async () => {
    const page = await open();
    await page.locator('.export-figures li').first().waitFor();
    const job = {
      id: 'xml-9', kind: 'export.xml', project: P, label: 'Export', state: 'done', finished_at: 5,
      result: { target: 'resolve', output_path: '/Volumes/Show/Harbour Live/export/davinci/Harbour Live.fcpxml', davinci_script: 'installed', davinci_compounds: 2, davinci_main: 'auto_cut', davinci_cut_markers: 1, davinci_luts: 5, mix_stale: true },
    };
    hf().api.live.pushJob('job.upsert', { ...job, state: 'running', progress: { done: 2, total: 5 }, result: null });
    await page.getByRole('heading', { name: 'Generating XML' }).waitFor();
    expect(await page.locator('.export-header').getByRole('progressbar').getAttribute('aria-valuenow')).toBe('40');
    expect(await page.getByRole('button', { name: 'Export for Premiere' }).getAttribute('title')).toBe('An export is already running. Wait for it to finish.');
    const summaries = logged(`${base}/export/summary`).length;
    hf().api.live.pushJob('job.done', { id: 'gen-1', kind: 'cuts.generate', project: P, label: 'Cook', state: 'done' });
    await until(() => logged(`${base}/export/summary`).length === summaries + 1);
    hf().api.live.pushJob('job.done', job);
    await page.getByText('Ready to open in DaVinci Resolve').waitFor();
    const steps = await page.locator('.resolve-steps').innerText();
    expect(steps).toContain('Open this davinci folder: /Volumes/Show/Harbour Live/export/davinci Timelines and markers come in automatically.');
    expect(steps).toContain("If Ruxo Import isn't listed yet, open the Scripts menu again.");
    expect(steps).toContain('Auto cut comes in as a timeline;');
    expect(steps).toContain('Markers on Multicam and the cuts are in davinci/markers');
    expect(await page.locator('.export-pills').innerText()).toContain('Mix out of date: export uses raw clips');
    await page.locator('.screen.export').screenshot({ path: join(SHOTS, 'export-resolve.png') });
    // the same job again (now failed) is not shown a second time
    hf().api.live.pushJob('job.done', { ...job, state: 'failed', error: 'Disk full' });
    hf().api.live.pushJob('job.done', { ...job, id: 'xml-10', state: 'cancelled', result: null });
    await page.getByRole('alert').filter({ hasText: 'Export was cancelled. Nothing was exported.' }).waitFor();
    expect(await page.locator('.screen.export').getByText('Disk full').count()).toBe(0);
    await page.close();
  });
});

describe('on opening', () => {
  it('an export marked completed reads "Already exported"; the latest finished export job is shown', async () => {
    const s = hf().api.state;
    s.documents[P] = { ...projectDoc(), pipeline_status: { sync: 'completed', export: 'completed' } };
    let page = await open();
    await page.getByText('Already exported. Export again to refresh the file.').waitFor();
    expect(await page.locator('.export-header h2').innerText()).toBe('Export complete');
    await page.close();
    s.jobs[P] = [
      { id: 'xml-1', kind: 'export.xml', project: P, state: 'failed', error: 'Old failure', finished_at: 5 },
      { id: 'xml-2', kind: 'export.xml', project: P, state: 'done', finished_at: 9, result: { target: 'premiere', output_path: '/Volumes/Show/Harbour Live/export/premiere/export.xml', prproj_skipped: true } },
    ];
    page = await open();
    await page.getByText('The Premiere project could not be written. Import premiere/export.xml instead.').waitFor();
    expect(await page.locator('.export-line').innerText()).toBe('Ready to open in Premiere Pro');
    expect(await page.getByText('Old failure').count()).toBe(0);
    await page.close();
  });
});

describe('renders and framing', () => {
  it('16:9 renders at once; adding 9:16 asks for framing first', async () => {
    const page = await open();
    const go = page.locator('.render-go');
    await expect.poll(() => go.innerText()).toBe('Render videos');
    expect(await page.locator('.render-seq').nth(2).innerText()).toContain('Let Ruxo cook first');
    await page.getByLabel('Track One Drop 1').check();
    await page.getByLabel('Full set').check();
    await expect.poll(() => go.innerText()).toBe('Render 2 videos');
    await expect.poll(() => page.locator('.render-format').innerText()).toBe('H.264 · 1920×1080 for 16:9 · AAC 320 kbps');
    await expect.poll(() => go.isEnabled()).toBe(true);
    await go.click();
    await page.getByText('2 videos in the Job Center').waitFor();
    expect(logged(`${base}/renders`, 'POST')[0].body).toEqual({ sequences: ['full', 'seq-1'], formats: ['16:9'], preset: 'social', project_instance: { id: 'inst-1', token: 't1' } });
    await page.getByRole('button', { name: '9:16' }).click();
    await expect.poll(() => go.innerText()).toBe('Continue to framing');
    await page.locator('.render-section').screenshot({ path: join(SHOTS, 'export-render.png') });
    await go.click();
    await page.getByRole('heading', { name: 'Framing' }).waitFor();
    const slider = page.getByRole('slider', { name: 'cam_A7S frame position' });
    await slider.waitFor();
    expect(await slider.getAttribute('aria-valuenow')).toBe('50');
    expect(await page.locator('.framing .primary').innerText()).toBe('Render 4 videos');
    await page.locator('.framing-still:not(.empty)').first().waitFor();
    await page.locator('.framing').screenshot({ path: join(SHOTS, 'export-framing.png') });
    await page.close();
  });
});

async function toFraming(page: Page) {
  await page.getByLabel('Full set').check();
  await page.getByRole('button', { name: '9:16' }).click();
  const go = page.locator('.render-go');
  await expect.poll(() => go.innerText()).toBe('Continue to framing');
  await expect.poll(() => go.isEnabled()).toBe(true);
  await go.click();
  await page.getByRole('slider', { name: 'cam_A7S frame position' }).waitFor();
}

const framingPuts = () => logged(`${base}/cuts`, 'PUT').map((r) => (r.body as { document: { framing?: Record<string, Record<string, { rect: number[] }>>; sequences: { cuts: { t_start_sec: number }[] }[] } }).document);

describe('framing stills', () => {
  it('a still answering 503 four times is asked again 2, 4, 8 and 16 s after each refusal', async () => {
    hf().api.state.exports[P].frames = { cam_FX3: [503, 503, 503, 503] };
    const page = await open('Export', { clock: true });
    // the page's own clock at each ask, and whether an ask is still waiting for its answer
    const state = await stampRequests(page, '/framing/frame/cam_FX3');
    await toFraming(page);
    // the clock runs on in steps once the page has taken in each answer (and armed its next ask)
    await until(async () => {
      const st = await state();
      if (st.at.length >= 5) return true;
      if (st.open > 0) return false;
      await roundTrip(page);
      await page.clock.runFor(500);
      return false;
    }, 120_000);
    const asks = (await state()).at;
    expect(asks.slice(1).map((t, i) => t - asks[i])).toEqual([2_000, 4_000, 8_000, 16_000]);
    await page.locator('.framing-card[data-device="cam_FX3"] img.framing-still').waitFor();
    await page.close();
  });

  it('Auto follows the analysed path: one analysis, the preview read every second until ready, Fixed starts at its median', async () => {
    const s = hf().api.state;
    s.features = { autoReframe: true, crowd: false };
    s.exports[P].preview = { cameras: { cam_FX3: { state: 'ready', percent: 100, clip_path: [] } } };
    const page = await open('Export', { clock: true });
    try {
      await toFraming(page);
      await page.getByText('Choose Auto on a camera to follow the people in each shot.').waitFor();
      const card = page.locator('.framing-card[data-device="cam_A7S"]');
      await card.getByRole('radio', { name: 'Auto' }).click();
      await until(() => logged(`${base}/framing/analyze`).length === 1);
      expect(logged(`${base}/framing/analyze`)[0].body).toEqual({ devices: ['cam_A7S'], sequence: 'full' });
      await until(() => framingPuts().length === 1);
      expect(framingPuts()[0].framing!.cam_A7S['9:16']).toEqual({ mode: 'auto' });
      s.exports[P].preview = { cameras: { cam_A7S: { state: 'analyzing', percent: 40 } } };
      await roundTrip(page);
      await page.clock.runFor(1_000);
      await card.getByText('Analyzing… 40%').waitFor();
      s.exports[P].preview = { cameras: { cam_A7S: { state: 'ready', percent: 100, clip_path: [[0, 0.3, 0.5], [1, 0.8, 0.5], [2, 0.7, 0.5]] } } };
      await roundTrip(page);
      await page.clock.runFor(1_000);
      await card.getByText('Ready').waitFor();
      // no preview clip plays: the window sits at the path's median
      expect(await card.getByRole('slider').getAttribute('aria-valuenow')).toBe('70');
      const reads = logged(`${base}/framing/preview`).length;
      await roundTrip(page);
      await page.clock.runFor(3_000);
      await roundTrip(page);
      expect(logged(`${base}/framing/preview`)).toHaveLength(reads);
      await card.getByRole('radio', { name: 'Fixed' }).click();
      await until(() => framingPuts().length === 2);
      expect(framingPuts()[1].framing!.cam_A7S['9:16'].rect[0]).toBeCloseTo(0.7 - W / 2, 6);
    } finally {
      s.features = { autoReframe: false, crowd: false };
    }
    await page.close();
  });

  it('Auto with a playing preview clip follows the path at the clip time', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'export-clip-'));
    const file = join(dir, 'clip.webm');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=10', '-t', '2', '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-threads', '1', '-b:v', '100k', file], { timeout: 180_000 });
    const s = hf().api.state;
    s.features = { autoReframe: true, crowd: false };
    s.cuts[P].doc = { ...cutsDoc(), framing: { cam_A7S: { '9:16': { mode: 'auto' } } } };
    s.exports[P].clipFile = file;
    s.exports[P].preview = { cameras: { cam_A7S: { state: 'ready', percent: 100, clip_path: [[0, 0.2, 0.5], [2, 0.8, 0.5]] } } };
    const page = await open();
    try {
      await toFraming(page);
      const card = page.locator('.framing-card[data-device="cam_A7S"]');
      await card.getByText('Ready').waitFor();
      await card.locator('video.framing-clip[style*="visible"]').waitFor();
      // the window moves as the clip plays: it takes three places or more
      const seen = new Set<string>();
      await until(async () => seen.add((await card.getByRole('slider').getAttribute('aria-valuenow'))!).size >= 3);
      expect(seen.size).toBeGreaterThanOrEqual(3);
      // the preview already had this camera: no analysis
      expect(logged(`${base}/framing/analyze`)).toHaveLength(0);
      for (const v of seen) expect(Number(v)).toBeGreaterThanOrEqual(Math.round((W / 2) * 100));
    } finally {
      s.features = { autoReframe: false, crowd: false };
    }
    await page.close();
  });

  it('an analysis that cannot start: "Could not analyze framing.", the camera failed with "Analyze again"', async () => {
    const s = hf().api.state;
    s.features = { autoReframe: true, crowd: false };
    s.exports[P].analyze = 500;
    const page = await open();
    try {
      await toFraming(page);
      const card = page.locator('.framing-card[data-device="cam_GoPro"]');
      await card.getByRole('radio', { name: 'Auto' }).click();
      await page.getByRole('alert').filter({ hasText: 'Could not analyze framing.' }).waitFor();
      await card.getByText('Analysis failed').waitFor();
      s.exports[P].analyze = { job_ids: ['frame-2'] };
      await card.getByRole('button', { name: 'Analyze again' }).click();
      await until(() => logged(`${base}/framing/analyze`).length === 2);
    } finally {
      s.features = { autoReframe: false, crowd: false };
    }
    await page.close();
  });

  it('sequences that cannot be read show their text', async () => {
    hf().api.state.exports[P].sequences = 500;
    const page = await open();
    await page.getByRole('alert').filter({ hasText: 'Could not load sequences.' }).waitFor();
    await page.close();
  });
});

describe('framing saves', () => {
  it('a cut moved in the hidden Cuts screen and a framing change both reach the saved document', async () => {
    const page = await open('Cuts', { clock: true });
    const box = (await page.locator('.cuts-canvas').boundingBox())!;
    const x = (t: number) => box.x + (t / 180) * box.width;
    await page.mouse.move(x(20), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(x(25), box.y + box.height / 2, { steps: 2 });
    await page.mouse.move(x(29.9), box.y + box.height / 2, { steps: 2 });
    await page.mouse.up();
    await page.clock.runFor(100);
    await page.getByRole('tab', { name: /^Export/ }).click();
    await page.locator('.screen.export').waitFor();
    await page.clock.runFor(100);
    expect(logged(`${base}/cuts`, 'PUT')).toHaveLength(0);
    await toFraming(page);
    const slider = page.getByRole('slider', { name: 'cam_A7S frame position' });
    await focusOn(slider);
    await page.keyboard.press('ArrowRight');
    await until(() => logged(`${base}/cuts`, 'PUT').length === 1);
    await page.clock.runFor(2_000);
    const saved = hf().api.state.cuts[P].doc;
    expect(saved.sequences[0].cuts[1]).toMatchObject({ t_start_sec: 30.25, user_touched: true });
    expect(saved.framing.cam_A7S['9:16'].mode).toBe('fixed');
    expect(saved.framing.cam_A7S['9:16'].rect[0]).toBeCloseTo(0.52 - W / 2, 6);
    expect(saved.framing.cam_A7S['9:16'].rect.slice(1)).toEqual([0, W, 1]);
    expect(logged(`${base}/cuts`, 'PUT')).toHaveLength(1);
    await page.close();
  });

  it('a refused framing save keeps the change, the next one sends the newest; Ctrl+Z goes back', async () => {
    hf().api.state.cuts[P].put = [409];
    const page = await open();
    await toFraming(page);
    const slider = page.getByRole('slider', { name: 'cam_A7S frame position' });
    await focusOn(slider);
    await page.keyboard.press('ArrowRight');
    await page.getByRole('alert').filter({ hasText: 'Could not save framing.' }).waitFor();
    expect(await slider.getAttribute('aria-valuenow')).toBe('52');
    const box = (await page.locator('.framing-card[data-device="cam_FX3"] .framing-picture').boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.2, box.y + box.height / 2);
    await until(() => framingPuts().length === 2);
    const second = framingPuts()[1].framing!;
    expect(second.cam_A7S['9:16'].rect[0]).toBeCloseTo(0.52 - W / 2, 6);
    expect(second.cam_FX3['9:16'].rect[0]).toBeCloseTo(0.2 - W / 2 < 0 ? 0 : 0.2 - W / 2, 6);
    await page.locator('.export-error').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+z');
    await until(() => framingPuts().length === 3);
    expect(framingPuts()[2].framing!.cam_FX3).toBeUndefined();
    expect(framingPuts()[2].framing!.cam_A7S['9:16'].rect[0]).toBeCloseTo(0.52 - W / 2, 6);
    await page.close();
  });
});
