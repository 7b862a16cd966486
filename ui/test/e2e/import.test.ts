// The Import screen on the built bundle: the card catcher over two polls, a drop through the
// desktop bridge, every import refusal as a toast with its time on screen, and "Import anyway".
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { bridgeCalls, harnessForFile, pausedClock, runClockUntil, SHOTS, until } from './harness';

const hf = harnessForFile();
const P = 'Docks Live';
const base = `/api/projects/${encodeURIComponent(P)}`;
const GiB = 1024 ** 3;

const card = (name: string, o: Record<string, unknown> = {}) => ({
  name,
  label: name,
  path: `/Volumes/${name}`,
  type: 'sony_card',
  fingerprint: `fp-${name}`,
  used_bytes: 2 * GiB,
  total_bytes: 64e9,
  sony_multi_session: false,
  camera_model: 'ILME-FX3',
  ...o,
});

const VOLUMES = [
  card('A7S', { camera_model: 'ILCE-7SM3' }),
  card('BIG', { type: 'camera_card', total_bytes: 600e9, used_bytes: 1e9 }),
  card('OLD', { fingerprint: 'fp-old' }),
  card('NO NAME', { type: 'unknown_camera_candidate', fingerprint: 'fp-unknown' }),
  card('Untitled', { type: 'canon_card', fingerprint: 'fp-canon', used_bytes: 9.5 * GiB }),
  card('T7', { type: 'external_drive', fingerprint: null, total_bytes: 2e12 }),
];

function projectDoc() {
  return {
    name: P,
    project_path: `/Volumes/Show/${P}`,
    read_only: false,
    volume_free_bytes: 10 * GiB,
    cameras: [{ device_id: 'cam_old', name: 'cam_old', source_fingerprint: 'fp-old::2' }],
    audio_sources: [],
    stills_sources: [],
    sources: [],
    sync_data: { synced: false },
  };
}

beforeEach(() => {
  const s = hf().api.state;
  s.log.length = 0;
  s.projects = [{ name: P, cameras: 1, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = { [P]: projectDoc() };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  Object.assign(s.ingest, {
    volumes: [VOLUMES],
    startReplies: [],
    startDelayMs: 0,
    jobs: {},
    classify: {},
    sources: { [P]: [{ source_id: 'cam_old', device_id: 'cam_old', kind: 'camera', name: 'cam_old', clips: 12 }] },
    relinked: [],
    renameFolder: 'renamed',
    layoutReplies: [],
    sections: { kind: 'sessions', sections: [] },
    zoomSessions: { sessions: [] },
  });
  s.pickFolder = null;
  s.resumeStatus = 200;
});

async function openImport(opts: { catcher?: boolean; bridge?: { replies?: Record<string, unknown> } } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1440, height: 900 }, bridge: opts.bridge });
  if (opts.catcher) await page.addInitScript((k) => localStorage.setItem(k, 'true'), `quarn.autoImport.${P}`);
  await pausedClock(page);
  await page.goto(h.pageUrl);
  await page.clock.runFor(500);
  await page.getByRole('button', { name: /Docks Live/ }).click();
  for (let i = 0; i < 20 && !(await page.locator('.import-screen').isVisible()); i++) await page.clock.runFor(300);
  await page.locator('.import-screen').waitFor();
  return page;
}

/** Runs the page clock in small steps until `cond` holds (each poll arms its next one only after its answer). */
const runUntil = (page: Page, cond: () => boolean) => runClockUntil(page, cond, 200);

const logged = (path: string, method = 'POST') => hf().api.state.log.filter((r) => r.path === path && r.method === method);
const starts = () => logged(`${base}/ingest/start`);
const toast = (page: Page, title: string) => page.locator('.import-toast', { has: page.locator('.import-toast-title', { hasText: title }) });

describe('card catcher', () => {
  it('starts one import per card over two polls, skips drives, imported and unknown cards, warns once', async () => {
    hf().api.state.ingest.startDelayMs = 600_000;
    const page = await openImport({ catcher: true });
    await until(() => starts().length === 1);
    // the second and the third poll come while the first start is held unanswered; then it is answered
    await runUntil(page, () => logged('/api/volumes').length >= 2);
    expect(hf().api.state.ingest.jobs[P] ?? []).toEqual([]);
    await runUntil(page, () => logged('/api/volumes').length >= 3);
    expect(starts()).toHaveLength(1);
    hf().api.state.ingest.startDelayMs = 0;
    await until(() => logged(`${base}/ingest/jobs`).length > 0 && hf().api.state.ingest.jobs[P]?.length === 1);
    expect(starts().map((r) => r.body)).toEqual([{ source_path: '/Volumes/A7S', verify: true, manual: false, resume_if_paused: true }]);

    await expect.poll(() => toast(page, 'Unknown skipped').count()).toBe(1);
    expect(await toast(page, 'Unknown skipped').locator('.import-toast-text').textContent()).toBe('Unrecognized card. Import it manually from the drop zone.');
    const disk = toast(page, 'Canon card skipped');
    expect(await disk.count()).toBe(1);
    expect(await disk.locator('.import-toast-text').textContent()).toBe("The card doesn't fit on the project disk, so auto-import didn't start.");
    expect(await disk.locator('.import-toast-figures').innerText()).toMatch(/Card\s+10 GB\s+Free\s+11 GB\s+Missing\s+537 MB/);
    expect(await disk.locator('.import-toast-hint').textContent()).toBe('Free up space on the project, or use manual Import to choose mode=link.');

    // with every job ended (none yet) and a camera in the project, the audio is prepared once
    expect(logged(`${base}/corvane/audio/warmup`)).toHaveLength(1);

    await page.clock.runFor(1_000);
    await page.locator('.import-job').first().waitFor();
    await page.screenshot({ path: join(SHOTS, 'import.png') });
    // a second click on a card being imported starts nothing
    await page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    await toast(page, 'Already in progress').waitFor();
    expect(starts()).toHaveLength(1);
    await page.close();
  });

  it("a card the backend refuses with several sections opens the picker once and keeps its key", async () => {
    const s = hf().api.state.ingest;
    s.volumes = [[card('A7S')]];
    s.startReplies = [{ status: 409, detail: { code: 'multiple_sections' } }];
    s.sections = { kind: 'sessions', sections: [{ id: 's1', label: 'CLIP 1-9', device_name: 'A7S day' }, { id: 's2', label: 'CLIP 10-20', device_name: 'A7S night' }] };
    const page = await openImport({ catcher: true });
    const picker = page.getByRole('dialog', { name: 'Multiple sessions' });
    await picker.waitFor();
    expect(logged(`${base}/ingest/sections`).map((r) => r.query)).toEqual([{ source_path: '/Volumes/A7S' }]);
    // later polls neither start the card again nor reopen its picker
    await runUntil(page, () => logged('/api/volumes').length >= 4);
    expect(starts()).toHaveLength(1);
    expect(logged(`${base}/ingest/sections`)).toHaveLength(1);
    await picker.getByRole('checkbox').first().uncheck();
    await picker.getByRole('button', { name: 'Import 1 section' }).click();
    await until(() => starts().length === 2);
    expect(starts()[1].body).toEqual({ source_path: '/Volumes/A7S', verify: true, manual: true, resume_if_paused: true, section_id: 's2', device_name: 'A7S night' });
    await page.close();
  });
});

describe('drop and refusals', () => {
  it('a drop on the window resolves its paths, classifies them and links a folder of another disk', async () => {
    hf().api.state.ingest.classify['/Volumes/T7/Show'] = { path: '/Volumes/T7/Show', kind: 'folder', on_project_disk: false, volume_label: 'T7' };
    const page = await openImport({ bridge: { replies: { resolve_import_paths: { fn: '(a) => a.paths.map((p) => p.replace("/Alias to Show", "/Show"))' } } } });
    await page.evaluate(() => (window as unknown as { __fake: { drop(p: string[], at: object): void } }).__fake.drop(['/Volumes/T7/Alias to Show'], { x: 300, y: 200 }));
    const dialog = page.getByRole('dialog', { name: 'Link it in place, or copy it into the project?' });
    await dialog.waitFor();
    expect((await bridgeCalls(page)).filter((c) => c.cmd === 'resolve_import_paths').map((c) => c.args)).toEqual([{ paths: ['/Volumes/T7/Alias to Show'] }]);
    expect(logged('/api/import/selection').map((r) => r.body)).toEqual([{ paths: ['/Volumes/T7/Show'] }]);
    expect(await dialog.getByText('This folder is on T7.').count()).toBe(1);
    // it names the folder it asks about
    expect(await dialog.getByRole('listitem').allInnerTexts()).toEqual(['/Volumes/T7/Show']);
    await dialog.getByRole('button', { name: 'Link in place' }).click();
    await until(() => logged(`${base}/sources/link`).length === 1);
    expect(logged(`${base}/sources/link`)[0].body).toEqual({ path: '/Volumes/T7/Show' });
    expect(starts()).toEqual([]);
    await page.close();
  });

  it('shows each refusal of a start with its texts for its time', async () => {
    const page = await openImport();
    const importA7S = () => page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    const rows: [{ status: number; detail?: unknown; html?: boolean }, string, string[], number][] = [
      [
        { status: 507, detail: { code: 'insufficient_disk_space', needed_bytes: 64e9, free_bytes: 40e9 } },
        'Import of A7S blocked',
        ['Disk space', "The project volume doesn't have enough space to copy all the files.", 'Needed', '24 GB', 'Free up space on the project disk or import as Link.'],
        12_000,
      ],
      [{ status: 409, detail: { code: 'cancelled_auto_retry' } }, 'A7S: import already cancelled', ['Import cancelled', 'Click Import to retry manually.'], 10_000],
      [{ status: 409, detail: { code: 'already_imported' } }, 'A7S', ['Already imported'], 5_000],
      [
        { status: 400, detail: 'No media files found on /Volumes/A7S' },
        'A7S: no importable files',
        ['Empty card', "Ruxo didn't find any recognizable video, audio or photos on this source.", "Check that the card contains supported files or that they haven't already been deleted."],
        10_000,
      ],
      [
        { status: 400, detail: 'Source path does not exist: /Volumes/A7S' },
        'Source no longer available',
        ['Drive offline', 'The drive was unmounted while Ruxo was trying to read it.', 'Reconnect the drive and retry.'],
        12_000,
      ],
      [{ status: 500, html: true }, 'A7S failed', ['Error', 'Import could not start. The log has the details.', 'If the problem persists, check that the drive is still mounted and retry.'], 12_000],
    ];
    for (const [reply, title, texts, ms] of rows) {
      hf().api.state.ingest.startReplies = [reply];
      const before = starts().length;
      await importA7S();
      await until(() => starts().length === before + 1);
      const t = toast(page, title);
      await t.waitFor();
      const text = (await t.textContent()) ?? "";
      for (const x of texts) expect(text).toContain(x);
      await page.clock.runFor(ms - 100);
      expect(await t.count()).toBe(1);
      await page.clock.runFor(200);
      await expect.poll(() => t.count()).toBe(0);
    }
    expect(starts().every((r) => (r.body as { manual: boolean }).manual === true)).toBe(true);
    await page.close();
  });

  it('"Import anyway" repeats the start with force', async () => {
    hf().api.state.ingest.startReplies = [{ status: 409, detail: { code: 'already_imported', can_force: true } }];
    const page = await openImport();
    await page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Already imported' });
    await dialog.waitFor();
    expect(await dialog.getByText('“A7S” is already imported in this project.').count()).toBe(1);
    await dialog.getByRole('button', { name: 'Import anyway' }).click();
    await until(() => starts().length === 2);
    expect(starts().map((r) => (r.body as { force?: boolean }).force)).toEqual([undefined, true]);
    expect(starts()[1].body).toEqual({ source_path: '/Volumes/A7S', verify: true, manual: true, resume_if_paused: true, force: true });
    await page.close();
  });
});

describe('sections and sources', () => {
  it('an audio recorder with several sessions offers them; one with a single session imports at once', async () => {
    const s = hf().api.state.ingest;
    const recorder = (name: string) => card(name, { type: 'audio_recorder', camera_model: null });
    s.volumes = [[recorder('F8'), recorder('H6')]];
    s.zoomSessions = { sessions: [{ id: 'F8_0001', device_name: 'F8 soundcheck', imported: true }, { id: 'F8_0002', device_name: 'F8 show', clips: 14 }, { id: 'F8_0003', device_name: 'F8 encore', clips: 2 }] };
    const page = await openImport();
    await page.locator('[data-volume="/Volumes/F8"]').getByRole('button', { name: 'Import', exact: true }).click();
    const picker = page.getByRole('dialog', { name: 'Multiple sessions' });
    await picker.waitFor();
    await page.screenshot({ path: join(SHOTS, 'import-recorder-sessions.png') });
    await picker.getByRole('button', { name: 'Import 2 sections' }).click();
    await until(() => starts().length === 2);
    expect(starts().map((r) => r.body)).toEqual(
      ['F8_0002', 'F8 show', 'F8_0003', 'F8 encore'].flatMap((x, i, a) => (i % 2 ? [] : [{ source_path: '/Volumes/F8', verify: true, manual: true, resume_if_paused: true, section_id: x, device_name: a[i + 1] }])),
    );
    s.zoomSessions = { sessions: [{ id: 'H6_0001' }] };
    await page.locator('[data-volume="/Volumes/H6"]').getByRole('button', { name: 'Import', exact: true }).click();
    await until(() => starts().length === 3);
    expect(starts()[2].body).toEqual({ source_path: '/Volumes/H6', verify: true, manual: true, resume_if_paused: true });
    expect(logged('/api/volumes/F8/zoom-sessions')).toHaveLength(1);
    expect(logged('/api/volumes/H6/zoom-sessions')).toHaveLength(1);
    await page.close();
  });

  it('a card that does not fit is imported as a link; a job waiting for its photos resumes without them', async () => {
    const s = hf().api.state.ingest;
    s.startReplies = [{ status: 507, detail: { code: 'insufficient_disk_space', needed_bytes: 64e9, free_bytes: 40e9 } }];
    s.jobs[P] = [
      { id: 'ph', source_path: '/Volumes/OLD', device_name: 'OLD', status: 'paused', pause_reason: 'photos_missing', percent: 40 },
      { id: 'wc', source_path: '/Volumes/X', device_name: 'X', status: 'paused', pause_reason: 'wrong_card', percent: 10 },
    ];
    const page = await openImport();
    await page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    const blocked = toast(page, 'Import of A7S blocked');
    await blocked.getByRole('button', { name: 'Import as Link' }).waitFor();
    expect(await page.locator('[data-job="wc"]').getByRole('button', { name: 'Skip missing photos' }).count()).toBe(0);
    const skip = page.locator('[data-job="ph"]').getByRole('button', { name: 'Skip missing photos' });
    await skip.click();
    await page.screenshot({ path: join(SHOTS, 'import-link-skip.png') });
    await page.locator('[data-job="ph"]').getByRole('button', { name: 'Skip them?' }).click();
    await until(() => logged(`${base}/ingest/ph/resume`).length === 1);
    expect(logged(`${base}/ingest/ph/resume`)[0].body).toEqual({ skip_missing_photos: true });
    await blocked.getByRole('button', { name: 'Import as Link' }).click();
    await until(() => starts().length === 2);
    expect(starts()[1].body).toEqual({ source_path: '/Volumes/A7S', verify: true, manual: true, resume_if_paused: true, mode: 'link' });
    await expect.poll(() => blocked.count()).toBe(0);
    await page.close();
  });

  it('sends the layout of an unrecognised card, with the report failure texts and Retry', async () => {
    hf().api.state.ingest.layoutReplies = [{ status: 503, body: { detail: { code: 'busy' } } }];
    const page = await openImport();
    const banner = page.locator('.import-layout-banner');
    await banner.getByText('Camera not recognized (detected: «ILME-FX3»). Send the card layout so we can add support. No footage is sent.').waitFor();
    await banner.getByRole('button', { name: 'Send layout' }).click();
    await banner.getByText("Couldn't save the layout: our server is busy. Wait a few minutes and press Retry.").waitFor();
    await banner.getByRole('button', { name: 'Retry' }).click();
    await banner.getByText('Layout sent. Thanks!').waitFor();
    expect(logged('/api/report-card-layout').map((r) => r.body)).toEqual([
      { source_path: '/Volumes/NO NAME', note: '' },
      { source_path: '/Volumes/NO NAME', note: '' },
    ]);
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('quarn.dropzone.cardLayoutBannerDismissed'))).toBe('true');
    await page.close();
  });

  it('a multi-session Sony card offers its sessions and imports each chosen one by its index', async () => {
    const s = hf().api.state.ingest;
    s.volumes = [[card('A7S', { sony_multi_session: true })]];
    s.sonySessions = { sessions: [{ index: 0, label: 'Session 1', imported: true }, { index: 1, label: 'Session 2', clips: 8 }, { index: 2, label: 'Session 3', clips: 3 }] };
    const page = await openImport();
    await page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    const picker = page.getByRole('dialog', { name: 'Multiple sessions' });
    await picker.getByText('Same camera, separate recordings: choose which to import').waitFor();
    await picker.getByRole('button', { name: 'Import 2 sections' }).click();
    await until(() => starts().length === 2);
    expect(starts().map((r) => (r.body as { sony_session_indices: number[] }).sony_session_indices)).toEqual([[1], [2]]);
    expect(logged('/api/volumes/A7S/sony-sessions')).toHaveLength(1);
    await page.close();
  });

  it('a card of several sections opens the picker and imports each chosen section with its device name', async () => {
    const s = hf().api.state.ingest;
    s.startReplies = [{ status: 409, detail: { code: 'multiple_sections' } }];
    s.sections = {
      kind: 'mixed',
      sections: [
        { id: 's1', label: 'CLIP 1-40', device_name: 'FX3', clips: 40 },
        { id: 's2', label: 'CLIP 41-52', device_name: 'A7S', clips: 12 },
        { id: 's3', label: 'Photos', device_name: 'Stills', clips: 3 },
      ],
    };
    const page = await openImport();
    await page.locator('[data-volume="/Volumes/A7S"]').getByRole('button', { name: 'Import', exact: true }).click();
    const picker = page.getByRole('dialog', { name: 'Mixed card' });
    await picker.waitFor();
    expect(await picker.getByText('Choose which to import as separate recordings').count()).toBe(1);
    await picker.getByRole('checkbox').nth(2).uncheck();
    await picker.getByRole('button', { name: 'Import 2 sections' }).click();
    await until(() => starts().length === 3);
    expect(logged(`${base}/ingest/sections`)[0].query).toEqual({ source_path: '/Volumes/A7S' });
    expect(starts().slice(1).map((r) => r.body)).toEqual([
      { source_path: '/Volumes/A7S', verify: true, manual: true, resume_if_paused: true, section_id: 's1', device_name: 'FX3' },
      { source_path: '/Volumes/A7S', verify: true, manual: true, resume_if_paused: true, section_id: 's2', device_name: 'A7S' },
    ]);
    await page.close();
  });

  it('relinks an offline source, asking before a folder whose fingerprint differs; renames need a name', async () => {
    const st = hf().api.state;
    st.ingest.sources[P] = [{ source_id: 'cam_old', device_id: 'cam_old', kind: 'camera', name: 'cam_old', presence: 'missing' }];
    st.pickFolder = '/Volumes/T7/A7S';
    st.relinkReplies = [
      { status: 409, body: { detail: { code: 'fingerprint_mismatch' } } },
      { status: 200, body: { relinked: 1, more: 2, folder: 'A7S', volume: 'T7' } },
    ];
    const page = await openImport();
    const row = page.locator('[data-source="cam_old"]');
    await row.getByRole('button', { name: 'Locate…' }).click();
    const ask = page.getByRole('dialog', { name: 'Relink' });
    await ask.waitFor();
    expect(await ask.getByText('Ruxo compares the folder name and its fingerprint. It is your call: use it if you know this is the right folder.').count()).toBe(1);
    await ask.getByRole('button', { name: 'Use anyway' }).click();
    await toast(page, 'cam_old relinked · found in A7S · 2 more found').waitFor();
    expect(logged(`${base}/media/relink`).map((r) => r.body)).toEqual([
      { source_id: 'cam_old', path: '/Volumes/T7/A7S', relink_others: true, force: false },
      { source_id: 'cam_old', path: '/Volumes/T7/A7S', relink_others: true, force: true },
    ]);

    await row.getByRole('button', { name: 'cam_old', exact: true }).click();
    await row.getByRole('textbox', { name: 'Source name' }).fill('  ');
    await row.getByRole('textbox', { name: 'Source name' }).press('Enter');
    await row.getByText('Choose a source name.').waitFor();
    st.ingest.renameFolder = 'deferred';
    await row.getByRole('textbox', { name: 'Source name' }).fill('FX3 wide');
    await row.getByRole('textbox', { name: 'Source name' }).press('Enter');
    await toast(page, 'FX3 wide').getByText('Folder renames when the current work finishes.').waitFor();
    expect(logged(`${base}/devices/cam_old/rename`, 'PUT').map((r) => r.body)).toEqual([{ new_name: 'FX3 wide' }]);
    await page.close();
  });
});
