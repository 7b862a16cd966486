// Notifications on the built bundle: the project media panel with its relink search and direct
// relink, toasts from the jobs stream, ingest alerts, and the order in which Escape closes.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { SHOTS, focusOn, harnessForFile, pausedClock, roundTrip, runClockUntil, until } from './harness';

const harness = harnessForFile();
const api = () => harness().api;
const SHOW = 'Docks';

const row = (source_id: string, kind: string | null, name: string, over: Record<string, unknown> = {}) => ({
  source_id, kind, name, subtitle: kind === 'audio' ? 'Zoom F3' : 'Sony FX3', path: `/Volumes/T7/${name}`, presence: 'present',
  clips_total: 4, clips_online: 4, can_reveal: true, offline_clips: [], relocated_clips: [], ...over,
});
const MEDIA = {
  qn_name: `${SHOW}.qn`,
  chips: { sources: 3, offline: 1, proxies_label: 'Proxies offline' },
  groups: [
    {
      volume_label: 'T7', online: true, common_path: '/Volumes/T7',
      rows: [
        row('cam-a', 'camera', 'Cam A', { relocated_clips: [{ name: 'C0003.MP4', volume_label: 'T7', path: '/Volumes/T7/moved/C0003.MP4', online: true }] }),
        row('rec', 'audio', 'Recorder'),
      ],
    },
    {
      volume_label: 'SD_B', online: false, common_path: '/Volumes/SD_B',
      rows: [
        row('cam-b', 'camera', 'Cam B', { presence: 'missing', clips_online: 0, can_reveal: false, offline_clips: [{ name: 'C0001.MP4', volume_label: 'SD_B', last_path: '/Volumes/SD_B/C0001.MP4' }] }),
        row('proxies', null, 'Proxies', { presence: 'missing', can_reveal: false }),
      ],
    },
  ],
};

function showProject(readOnly = false): void {
  const s = api().state;
  s.projectsMode = 'ok';
  s.projects = [{ name: SHOW, cameras: 2, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: `/v/${SHOW}.qn`, cover: false, last_opened: null }];
  s.documents = {
    [SHOW]: {
      name: SHOW, project_path: '/v', project_instance: { project_id: 'p1', qn_path: `/v/${SHOW}.qn` }, read_only: readOnly,
      cameras: [{ device_id: 'cam-a', storage_bytes: 1 }], audio_sources: [], tracks: [], notices: [], sync_data: { synced: false }, pipeline_status: {},
      sources: [{ source_id: 'cam-b', presence: 'missing' }],
    },
  };
  s.openJobs = { [SHOW]: { state: 'done', result: { name: SHOW, read_only: readOnly, notices: [], relinked: [] } } };
}

beforeEach(() => {
  const s = api().state;
  showProject();
  s.media = { [SHOW]: structuredClone(MEDIA) };
  s.mediaStatus = 200;
  s.mediaDelayMs = 0;
  s.mediaMaxInFlight = 0;
  s.relinkSearch = { reply: { search_id: 's1', reason: null, sources: [] }, delayMs: 0 };
  s.relinkReplies = [{ status: 200, body: { relinked: 1, more: 0, volume: 'T7' } }];
  s.pickFolder = '/Volumes/T7/found';
  s.imports = [];
});

async function openShow(opts: { clock?: boolean; viewport?: { width: number; height: number } } = {}): Promise<Page> {
  const page = await harness().newPage({ viewport: opts.viewport });
  if (opts.clock) await pausedClock(page);
  await page.goto(harness().pageUrl);
  await page.getByRole('button', { name: new RegExp(SHOW) }).click();
  const bar = page.locator('.top-bar');
  if (opts.clock) await runClockUntil(page, () => bar.isVisible(), 250);
  await bar.waitFor();
  return page;
}

const reads = () => api().requests(`/api/projects/${SHOW}/media/sources`).length;

describe('media panel', () => {
  it('searches with Cancel, times out with Relink disabled, relinks a chosen folder, and confirms a mismatching proxies folder once', async () => {
    const s = api().state;
    const page = await openShow({ viewport: { width: 1280, height: 900 } });
    const media = page.locator('.media-btn');
    expect(await media.getAttribute('title')).toBe('1 source offline');
    await media.locator('.media-dot').waitFor();
    await media.click();
    const panel = page.getByRole('dialog', { name: 'Media' });
    await panel.locator('.media-row[data-source="cam-b"]').waitFor();
    expect(await panel.locator('.media-row .media-row-name').allTextContents()).toEqual(['Cam A', 'Recorder', 'Cam B', 'Proxies']);
    expect(await panel.locator('.media-row .media-state').allTextContents()).toEqual(['online', 'online', 'offline', 'offline']);
    const camB = panel.locator('.media-row[data-source="cam-b"]');
    expect(await camB.getByRole('button', { name: 'Reveal' }).getAttribute('title')).toBe('SD_B is offline');
    expect(await camB.getByRole('button', { name: 'Reveal' }).isDisabled()).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'media-panel.png') });

    // a slow search is cancelled: the request is dropped and nothing says "Searching…"
    s.relinkSearch = { reply: { search_id: 's1', reason: null, sources: [] }, delayMs: 3_000 };
    const aborted = s.relinkAborted;
    await camB.getByRole('button', { name: 'Locate…' }).click();
    await panel.getByText('Searching… This can take up to 60 seconds.').waitFor();
    expect(api().requests(`/api/projects/${SHOW}/media/relink/search`).map((r) => r.body)).toEqual([{ path: '/Volumes/T7/found', source_ids: ['cam-b'] }]);
    await page.keyboard.press('Escape');
    await roundTrip(page);
    expect(await panel.isVisible()).toBe(true);
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await until(() => s.relinkAborted === aborted + 1);
    expect(await panel.getByText('Searching…').count()).toBe(0);

    // a search that timed out says so and Relink stays disabled
    const found = { source_id: 'cam-b', name: 'Cam B', kind: 'camera', found: 1, total: 4, needs_choice: false, folders: [{ path: '/Volumes/T7/found/B', relative_path: 'B', count: 1 }] };
    s.relinkSearch = { reply: { search_id: 's2', reason: 'timed_out', sources: [found] }, delayMs: 0 };
    await panel.getByRole('button', { name: 'Locate all offline…' }).click();
    await panel.getByText('The search stopped after 60 seconds. Choose a folder closer to the clips.').waitFor();
    expect(await panel.getByRole('button', { name: 'Relink' }).isDisabled()).toBe(true);
    expect(api().requests(`/api/projects/${SHOW}/media/relink/search`).at(-1)?.body).toEqual({ path: '/Volumes/T7/found', source_ids: null });

    // a source found in two folders waits for a choice, then commits it
    const two = { ...found, found: 4, needs_choice: true, folders: [found.folders[0], { path: '/Volumes/T7/found/B2', relative_path: 'B2', count: 4 }] };
    s.relinkSearch = { reply: { search_id: 's3', reason: null, sources: [two] }, delayMs: 0 };
    await camB.getByRole('button', { name: 'Locate…' }).click();
    await panel.getByText('Cam B: 4 of 4 clips across 2 folders').waitFor();
    const relink = panel.getByRole('button', { name: 'Relink' });
    expect(await relink.isDisabled()).toBe(true);
    await panel.getByRole('radio', { name: 'B2 (4)' }).check();
    await panel.getByText('Cam B: 4 of 4 clips in B2').waitFor();
    await page.screenshot({ path: join(SHOTS, 'media-search.png') });
    await relink.click();
    await panel.locator('.media-search').waitFor({ state: 'detached' });
    expect(api().requests(`/api/projects/${SHOW}/media/relink/commit`).map((r) => r.body)).toEqual([
      { search_id: 's3', choices: { 'cam-b': '/Volumes/T7/found/B2' }, project_instance: { project_id: 'p1', qn_path: `/v/${SHOW}.qn` } },
    ]);

    // the proxies folder: a mismatch asks once; Escape closes only the question
    s.relinkReplies = [
      { status: 409, body: { detail: { code: 'fingerprint_mismatch', message: 'Fingerprint mismatch' } } },
      { status: 409, body: { detail: { code: 'fingerprint_mismatch', message: 'Fingerprint mismatch' } } },
      { status: 200, body: { relinked: 1, more: 2, volume: 'T7' } },
    ];
    const proxies = panel.locator('.media-row[data-source="proxies"]');
    const question = page.getByRole('alertdialog', { name: "This folder doesn't look like Proxies. Use it anyway?" });
    await proxies.getByRole('button', { name: 'Locate…' }).click();
    await question.waitFor();
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    expect(await panel.isVisible()).toBe(true);
    await proxies.getByRole('button', { name: 'Locate…' }).click();
    await question.getByRole('button', { name: 'Use it anyway' }).click();
    await page.locator('.toast').getByText('Proxies relinked, 2 more found on T7').waitFor();
    const bodies = api().requests(`/api/projects/${SHOW}/media/relink`).map((r) => r.body as Record<string, unknown>);
    expect(bodies.map((b) => [b.source_id, b.path, b.relink_others, b.force])).toEqual([
      ['proxies', '/Volumes/T7/found', false, undefined],
      ['proxies', '/Volumes/T7/found', false, undefined],
      ['proxies', '/Volumes/T7/found', false, true],
    ]);

    // Remove asks first; Escape closes the question, then the panel
    await panel.locator('.media-row[data-source="rec"]').getByRole('button', { name: 'Remove from project' }).click();
    const ask = page.getByRole('alertdialog', { name: 'Remove Recorder from this project?' });
    await ask.getByText('Files stay on disk.').waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    await panel.locator('.media-row[data-source="rec"]').getByRole('button', { name: 'Remove from project' }).click();
    await ask.getByRole('button', { name: 'Remove' }).click();
    await ask.waitFor({ state: 'detached' });
    expect(api().requests(`/api/projects/${SHOW}/sources/rec`).map((r) => [r.method, r.body])).toEqual([['DELETE', { project_instance: { project_id: 'p1', qn_path: `/v/${SHOW}.qn` } }]]);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await page.close();
  });

  it('a second mismatch is refused with its toast; a read-only project disables every change', async () => {
    const s = api().state;
    s.relinkReplies = [{ status: 409, body: { detail: { code: 'fingerprint_mismatch' } } }];
    let page = await openShow();
    await page.locator('.media-btn').click();
    let panel = page.getByRole('dialog', { name: 'Media' });
    await panel.locator('.media-row[data-source="proxies"]').getByRole('button', { name: 'Locate…' }).click();
    await page.getByRole('button', { name: 'Use it anyway' }).click();
    await page.locator('.toast.tone-error').getByText("Proxies was not relinked: that folder still doesn't match.").waitFor();
    await page.close();

    showProject(true);
    // backend texts are shown as text, never as markup
    (s.media[SHOW] as typeof MEDIA).groups[0].rows[0].name = '<img src=x onerror="window.__hit=1">Cam A';
    page = await openShow();
    await page.locator('.media-btn').click();
    panel = page.getByRole('dialog', { name: 'Media' });
    await panel.locator('.media-row').first().waitFor();
    const changing = panel.getByRole('button', { name: /^(Locate…|Locate all offline…|Remove from project|Find proxies…)$/ });
    expect(await changing.count()).toBe(10);
    for (const b of await changing.all()) {
      expect(await b.isDisabled()).toBe(true);
      expect(await b.getAttribute('title')).toBe('This project is read-only: its .qn file cannot be written.');
    }
    expect(await panel.locator('.media-row[data-source="cam-a"]').getByRole('button', { name: 'Reveal' }).first().isDisabled()).toBe(false);
    expect(await panel.locator('.media-row[data-source="cam-a"] .media-row-name').textContent()).toBe('<img src=x onerror="window.__hit=1">Cam A');
    expect(await panel.locator('img').count()).toBe(0);
    await page.close();
  });

  it('reads every 2,000 ms after the last answer, never two at once, and stops when closed or when the project closes (its search aborted); a late answer is dropped', async () => {
    const s = api().state;
    // the first read is answered only after the test has seen it under way (a busy page missed
    // a read of 150 ms); the later ones take 150 ms
    s.mediaDelayMs = 5_000;
    const page = await openShow({ clock: true });
    const before = reads();
    await page.locator('.media-btn').click();
    const panel = page.getByRole('dialog', { name: 'Media' });
    await panel.getByText('Reading the project…').waitFor();
    s.mediaDelayMs = 150;
    await panel.locator('.media-row').first().waitFor();
    expect(reads()).toBe(before + 1);
    // a change asks for a read while the next one is under way: they follow each other
    const answered = async (n: number) => (await until(() => reads() === before + n && s.mediaInFlight === 0), await roundTrip(page));
    await page.clock.runFor(2_000);
    await answered(2);
    s.media[SHOW] = { ...MEDIA, groups: [MEDIA.groups[0]] };
    await panel.locator('.media-row[data-source="rec"]').getByRole('button', { name: 'Remove from project' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    await answered(3);
    await panel.locator('.media-row[data-source="cam-b"]').waitFor({ state: 'detached' });
    await page.clock.runFor(1_999);
    await roundTrip(page);
    expect(reads()).toBe(before + 3);
    await page.clock.runFor(1);
    await until(() => reads() === before + 4);
    // closed while a read is on its way: nothing more is read, and the answer changes nothing
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await page.clock.runFor(10_000);
    await roundTrip(page);
    expect(reads()).toBe(before + 4);
    expect(s.mediaMaxInFlight).toBe(1);

    // a failed read says so, and the panel reads again
    s.mediaStatus = 500;
    await page.locator('.media-btn').click();
    await panel.getByText('media read failed').waitFor();
    s.mediaStatus = 200;
    await page.clock.runFor(2_000);
    await panel.getByText('media read failed').waitFor({ state: 'detached' });

    // the project closes with a read and a search under way: the search is aborted, nothing more is read
    s.relinkSearch = { reply: { search_id: 's9', reason: null, sources: [] }, delayMs: 3_000 };
    const aborted = s.relinkAborted;
    await panel.locator('.media-row[data-source="cam-a"]').getByRole('button', { name: 'Locate…' }).click();
    await panel.getByText('Searching… This can take up to 60 seconds.').waitFor();
    await page.clock.runFor(2_000);
    const read = reads();
    await page.getByRole('button', { name: 'Back to projects' }).dispatchEvent('click');
    await page.locator('[data-screen="home"]').waitFor();
    await until(() => s.relinkAborted === aborted + 1 && s.mediaInFlight === 0);
    await page.clock.runFor(10_000);
    await roundTrip(page);
    expect(reads()).toBeLessThanOrEqual(read + 1);
    const closedAt = reads();
    await page.clock.runFor(10_000);
    await roundTrip(page);
    expect(reads()).toBe(closedAt);
    expect(s.mediaMaxInFlight).toBe(1);
    await page.close();
  });
});

describe('toasts', () => {
  it('shows finished jobs from the jobs stream: texts, at most three closing after 6 s, sticky failures, the conform summary, reveal on click or from the keyboard, markup as text', async () => {
    const page = await openShow({ clock: true });
    await until(() => api().live.streams() === 1);
    const push = (job: Record<string, unknown>) => api().live.pushJob('job.done', { project: SHOW, label: 'Working', ...job });
    const texts = () => page.locator('.toast .toast-text > :first-child').allTextContents();
    push({ id: 'i1', kind: 'ingest.copy', label: 'Importing FX3', state: 'done', result: { clips: 12, stills: 0, bytes: 2_000_000_000, renamed: 0 } });
    push({ id: 's1', kind: 'sync.run', state: 'failed', error: 'No audio in the reference' });
    push({ id: 'x1', kind: 'sync.run', project: 'Elsewhere', state: 'failed' });
    await page.locator('.toast.tone-error').getByText('No audio in the reference').waitFor();
    expect(await texts()).toEqual(['FX3 imported · 12 clips · 2.0 GB', 'Sync failed']);
    // five more at once: the oldest transient ones go, three stay besides the sticky failure
    for (let i = 1; i <= 5; i++) push({ id: `m${i}`, kind: 'mix.render', state: 'done', label: `Mix ${i}` });
    await expect.poll(texts).toEqual(['Sync failed', 'Mix rendered', 'Mix rendered', 'Mix rendered']);
    await page.clock.runFor(5_999);
    expect(await page.locator('.toast').count()).toBe(4);
    await page.clock.runFor(1);
    await expect.poll(texts).toEqual(['Sync failed']);
    // a click on a job's toast opens the tab of its kind and closes the toast
    await page.locator('.toast.tone-error').click();
    await page.locator('.phase-tab[data-tab="Sync"][aria-selected="true"]').waitFor();
    await expect.poll(texts).toEqual([]);
    await page.locator('.phase-tab[data-tab="Import"]').click();

    // three conforms, one failed: one summary once none is left
    for (const id of ['c1', 'c2', 'c3']) api().live.pushJob('job.upsert', { id, kind: 'conform.audio', project: SHOW, label: 'Conforming', state: 'running' });
    push({ id: 'c1', kind: 'conform.audio', state: 'done' });
    push({ id: 'c2', kind: 'conform.audio', state: 'failed' });
    // the page has handled both ends: the Job Center has one conform of the three left
    await page.locator('.jc-button[aria-label^="2 of 3 background jobs finished"]').waitFor();
    expect(await texts()).toEqual([]);
    push({ id: 'c3', kind: 'conform.audio', state: 'done' });
    await expect.poll(texts).toEqual(['Audio conformed · 2 clips · 1 failed']);

    // a notice of another project is not shown; an export toast reveals its file when clicked
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarn:notice', { detail: { text: 'Not here', tone: 'info', project: 'Elsewhere' } })));
    push({ id: 'r1', kind: 'export.render', label: 'Rendering Docks', state: 'done', result: { path: '/v/renders/Docks 16x9.mp4' } });
    const render = page.locator('.toast', { hasText: 'Rendered Docks 16x9.mp4 · Reveal' });
    await render.click();
    await until(() => api().requests('/api/reveal-path').length === 1);
    expect(api().requests('/api/reveal-path').map((r) => r.body)).toEqual([{ path: '/v/renders/Docks 16x9.mp4' }]);
    await render.waitFor({ state: 'detached' });
    expect(await texts()).toEqual(['Audio conformed · 2 clips · 1 failed']);
    // the keyboard reaches the same: the toast's text is a button
    push({ id: 'r2', kind: 'export.render', label: 'Rendering Docks', state: 'done', result: { path: '/v/renders/Docks 9x16.mp4' } });
    const vertical = page.locator('.toast', { hasText: 'Rendered Docks 9x16.mp4 · Reveal' });
    await focusOn(vertical.getByRole('button', { name: 'Rendered Docks 9x16.mp4 · Reveal' }));
    await page.keyboard.press('Enter');
    await until(() => api().requests('/api/reveal-path').length === 2);
    expect(api().requests('/api/reveal-path')[1].body).toEqual({ path: '/v/renders/Docks 9x16.mp4' });
    await vertical.waitFor({ state: 'detached' });
    await page.locator('.toast').getByRole('button', { name: 'Close' }).click();
    await expect.poll(texts).toEqual([]);

    // a label holding markup is shown as text
    push({ id: 'd1', kind: 'conform.disk', label: '<b onclick="x()">T7</b> copied', state: 'done' });
    await expect.poll(texts).toEqual(['<b onclick="x()">T7</b> copied']);
    expect(await page.locator('.toast b').count()).toBe(0);
    await page.close();
  });
});

describe('ingest alerts', () => {
  it('lists paused imports at start, groups project-switch pauses, resumes, skips photos in two steps, dismisses, replaces per job', async () => {
    const s = api().state;
    s.imports = [
      { job_id: 'p1', project_name: SHOW, device_name: 'A7S', status: 'paused', pause_reason: 'project_switch' },
      { job_id: 'p2', project_name: SHOW, device_name: 'FX3', status: 'paused', pause_reason: 'project_switch' },
      { job_id: 'ph', project_name: SHOW, device_name: 'Ricoh', status: 'paused', pause_reason: 'photos_missing' },
      { job_id: 'run', project_name: SHOW, device_name: 'Zoom', status: 'running' },
    ];
    const page = await harness().newPage();
    await page.goto(harness().pageUrl);
    const alerts = page.locator('.ingest-alert');
    await alerts.nth(1).waitFor();
    expect(await alerts.allTextContents()).toEqual([
      `Import pausedon ${SHOW}: 2 cards waitingBack to ${SHOW}`,
      `Can't confirm the photos of this importRicoh · ${SHOW} · insert the card this import came from, or skip the photosResumeSkip missing photos`,
    ]);
    const photos = alerts.filter({ hasText: 'Ricoh' });
    await photos.getByRole('button', { name: 'Skip missing photos' }).click();
    s.resumeStatus = 409;
    await photos.getByRole('button', { name: 'Skip them?' }).click();
    await photos.getByText('The card is not in the reader').waitFor();
    s.resumeStatus = 200;
    await photos.getByRole('button', { name: 'Resume' }).click();
    await photos.waitFor({ state: 'detached' });
    expect(api().requests(`/api/projects/${SHOW}/ingest/ph/resume`).map((r) => r.body)).toEqual([{ skip_missing_photos: true }, {}]);

    // from the WebSocket: a stall, then a low disk for the same job replaces it; Dismiss removes it
    await until(() => api().live.sockets() > 0);
    api().live.wsPush({ type: 'ingest:stall', job_id: 'j7', device_name: 'GoPro', project_name: SHOW, seconds_stalled: 12.7 });
    await alerts.filter({ hasText: 'Import stalled' }).getByText(`GoPro · ${SHOW} · stalled 12s`).waitFor();
    api().live.wsPush({ type: 'ingest:disk_warning', job_id: 'j7', device_name: 'GoPro', project_name: SHOW });
    const disk = alerts.filter({ hasText: 'Import paused: low disk space' });
    await disk.waitFor();
    expect(await alerts.filter({ hasText: 'GoPro' }).count()).toBe(1);
    await disk.getByRole('button', { name: 'Dismiss' }).click();
    await disk.waitFor({ state: 'detached' });

    // the group opens its project and goes
    await page.getByRole('button', { name: `Back to ${SHOW}` }).click();
    await page.locator('.top-bar').waitFor();
    expect(await alerts.count()).toBe(0);
    await page.close();
  });
});

describe('Escape', () => {
  it('closes the top-most layer only: About over Home, then the shortcuts panel', async () => {
    const page = await harness().newPage();
    await page.goto(harness().pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await page.getByRole('button', { name: 'About' }).click();
    const about = page.getByRole('dialog', { name: 'About' });
    await about.getByText(/^Version /).waitFor();
    // "?" does not open the shortcuts over an open dialog
    await page.keyboard.press('?');
    await roundTrip(page);
    expect(await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'detached' });
    expect(await page.locator('[data-screen="home"]').isVisible()).toBe(true);
    await page.keyboard.press('?');
    const shortcuts = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await shortcuts.waitFor();
    await page.keyboard.press('Escape');
    await shortcuts.waitFor({ state: 'detached' });
    await page.close();
  });
});
