// The frame on the built bundle: opening a project, the Finder and quit guards, the bars.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { bridgeCalls, DIST, roundTrip, SHOTS, startHarness, until, type Harness, focusOn } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const A = 'Live at the Docks';
const B = 'Harbour Night';

function doc(name: string, extra: Record<string, unknown> = {}) {
  return {
    name,
    project_path: `/Volumes/Show/${name}`,
    project_instance: { project_id: `id-${name}`, qn_path: `/Volumes/Show/${name}/${name}.qn`, volume_uuid: 'U-1' },
    read_only: false,
    cameras: [
      { device_id: 'cam-a', storage_bytes: 120_400_000_000, clip_count: 42, source_fingerprint: 'f1' },
      { device_id: 'cam-b', storage_bytes: 98_000_000_000, clip_count: 30, source_fingerprint: 'f2' },
    ],
    audio_sources: [{ id: 'zoom' }],
    tracks: [],
    sources: [{ presence: 'present' }],
    notices: [],
    sync_data: { synced: true, corvane_results: [], corvane_run_id: null, corvane_master: null, offsets: {} },
    pipeline_status: { sync: 'completed', audio: 'idle', export: 'idle' },
    project_bytes: null,
    volume_free_bytes: 1_234_000_000_000,
    volume_name: 'Show',
    session_source_device: null,
    ...extra,
  };
}

const enc = encodeURIComponent;
const count = (path: string) => h.api.requests(path).length;

beforeEach(() => {
  const s = h.api.state;
  s.projectsMode = 'ok';
  s.projects = [
    { name: A, cameras: 2, tracks: 0, size: 218_400_000_000, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${A}/${A}.qn`, cover: false, last_opened: 1_780_000_000 },
    { name: B, cameras: 0, tracks: 0, size: 0, pipeline_status: {}, missing: false, qn_path: `/Volumes/Show/${B}/${B}.qn`, cover: false, last_opened: null },
  ];
  s.documents = { [A]: doc(A), [B]: doc(B, { cameras: [], audio_sources: [], sync_data: { synced: false } }) };
  s.openJobs = { [A]: { state: 'done', result: { name: A, read_only: false, notices: [], relinked: [] } }, [B]: { state: 'done', result: { name: B } } };
  s.imports = [];
  s.reportReply = { status: 200, body: { reportId: 'R-1', documentIncluded: true } };
});

/** Opens a project from Home and waits for the frame. */
async function openFromHome(page: Page, name: string): Promise<void> {
  await page.getByRole('button', { name: new RegExp(name) }).click();
  await page.locator('.top-bar').waitFor();
}

describe('opening a project', () => {
  it('shows the overlay after 300 ms, its phase line, the stall form after 20 s unchanged, and opens on done', async () => {
    h.api.state.openJobs[A] = { state: 'running', phase: 'sources', progress: { done: 3, total: 10, unit: 'files' } };
    const page = await h.newPage();
    const t0 = new Date('2026-06-01T20:00:00Z').getTime();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1_000);
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    const before = count(`/api/projects/${enc(A)}/jobs`);
    await page.getByRole('button', { name: new RegExp(A) }).click();
    await until(() => count(`/api/projects/${enc(A)}/jobs`) > before);
    await page.clock.runFor(290);
    expect(await page.getByText('Opening project…').count()).toBe(0);
    await page.clock.runFor(20);
    await page.getByText('Checking sources 3/10').waitFor();
    await page.screenshot({ path: join(SHOTS, 'open-overlay.png') });

    // Escape does not close the working overlay
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByText('Opening project…').count()).toBe(1);

    // unchanged for 20 s: the stall form, which Escape closes
    for (let i = 0; i < 10; i++) await page.clock.runFor(2_000);
    await page.getByText('No progress for a while: a drive may not be responding. Close this, check the drive, and try again.').waitFor();
    await page.screenshot({ path: join(SHOTS, 'open-stalled.png') });
    await page.keyboard.press('Escape');
    await until(() => true);
    expect(await page.getByText('Opening project…').count()).toBe(0);

    // again; this time the job finishes: the document is read and Import shows
    h.api.state.openJobs[A] = { state: 'running', phase: 'timeline' };
    const again = count(`/api/projects/${enc(A)}/jobs`);
    await page.getByRole('button', { name: new RegExp(A) }).click();
    // the overlay's timer starts with the open job, after the import guard's request
    await until(() => count(`/api/projects/${enc(A)}/jobs`) > again);
    await page.clock.runFor(400);
    await page.getByText('Compiling timeline').waitFor();
    h.api.state.openJobs[A] = { state: 'done', phase: 'timeline', result: { name: A, read_only: false, notices: ['Relinked 2 clips'], relinked: [] } };
    const reads = count(`/api/projects/${enc(A)}`);
    await page.clock.runFor(2_000);
    await until(() => count(`/api/projects/${enc(A)}`) > reads);
    await page.locator('[data-screen="import"]').waitFor();
    expect(await page.evaluate(() => document.body.dataset.phase)).toBe('import');
    expect(await page.getByText('Opening project…').count()).toBe(0);
    await page.close();
  });

  it('follows the open job through the jobs stream alone', async () => {
    delete h.api.state.openJobs[A];
    const page = await h.newPage();
    // this page's own jobs stream (a closed page's may not have gone from the stand-in yet)
    const streams = count('/api/jobs/events');
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await until(() => count('/api/jobs/events') > streams && h.api.live.streams() > 0);
    const before = count(`/api/projects/${enc(A)}/open`);
    const polled = count(`/api/projects/${enc(A)}/jobs`);
    await page.getByRole('button', { name: new RegExp(A) }).click();
    await until(() => count(`/api/projects/${enc(A)}/open`) > before);
    // the opener follows the job once it has the open reply (its first poll of the jobs)
    await until(() => count(`/api/projects/${enc(A)}/jobs`) > polled);
    const id = h.api.state.lastOpenJob;
    const job = { id, kind: 'project.open', project: A, label: 'Opening project' };
    h.api.live.pushJob('job.upsert', { ...job, state: 'running', phase: 'conform', progress: { done: 2, total: 5 } });
    await page.getByText('Scheduling conform 2/5').waitFor();
    // another project's open job changes nothing here
    h.api.live.pushJob('job.done', { ...job, id: 'other', project: B, state: 'done' });
    h.api.live.pushJob('job.done', { ...job, state: 'done', result: { name: A, read_only: false, notices: [] } });
    await page.locator('[data-screen="import"]').waitFor();
    expect(await page.locator('.project-name').textContent()).toBe(A);
    await page.close();
  });

  it('shows the missing-drive sentence for "Project not found" and the job error otherwise', async () => {
    h.api.state.openJobs[A] = { state: 'failed', error: 'Project not found' };
    h.api.state.openJobs[B] = { state: 'failed', error: 'The document is damaged' };
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: new RegExp(A) }).click();
    await page.getByText(`Project "${A}" not found. The drive it's saved on may not be mounted.`).waitFor();
    await page.screenshot({ path: join(SHOTS, 'open-error.png') });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: new RegExp(B) }).click();
    await page.getByText('The document is damaged').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => page.getByText("Couldn't open project").count()).toBe(0);
    await page.close();
  });
});

describe('project names and stopwatch questions', () => {
  it('opens a project whose name holds "/" and asks the stopwatch again when a sync of it finishes', async () => {
    const odd = 'Set 1/2 #live';
    h.api.state.projects = [{ name: odd, cameras: 2, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: '/v/x.qn', cover: false, last_opened: null }];
    h.api.state.documents = { [odd]: doc(odd, { sync_data: { synced: true, corvane_results: [{ device_id: 'cam-a' }] } }) };
    h.api.state.openJobs = { [odd]: { state: 'done', result: { name: odd } } };
    h.api.state.stopwatch = { [odd]: [{ state: 'ask' }, { state: 'linked' }, { state: 'ask' }] };
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, odd);
    await page.locator('.project-name', { hasText: odd }).waitFor();
    const path = `/api/projects/${enc(odd)}/corvane/stopwatch`;
    await until(() => count(path) === 1);
    await page.evaluate((name) => {
      window.dispatchEvent(new CustomEvent('quarn:jobs-done', { detail: { id: 'x', kind: 'sync.run', project: name, state: 'done' } }));
      window.dispatchEvent(new CustomEvent('quarn:jobs-done', { detail: { id: 'y', kind: 'sync.run', project: 'Another', state: 'done' } }));
    }, odd);
    await until(() => count(path) === 2);
    await roundTrip(page);
    expect(count(path)).toBe(2);
    await page.close();
  });
});

describe('the Finder and quitting', () => {
  const imports = [
    { job_id: 'j1', project_name: A, device_name: 'Card 1', status: 'running', pause_reason: null },
    { job_id: 'j2', project_name: A, device_name: 'Card 2', status: 'running', pause_reason: null },
  ];

  it('guards a Finder open while importing: two rows, pauses both with "project_switch", then opens B', async () => {
    h.api.state.imports = imports;
    const bPath = `/Volumes/Show/${B}//${B}.QN`;
    h.api.state.openPaths = { [bPath]: { name: B, converted: false } };
    const page = await h.newPage({ bridge: {} });
    await page.goto(h.pageUrl);
    await openFromHome(page, A);

    // the open project's own file does nothing
    const listed = count('/api/ingest/active');
    await page.evaluate((p) => (window as any).__fake.emit('quarn://open-project', p), ` /Volumes/Show/${A}//${A}.qn/ `);
    await page.evaluate((p) => (window as any).__fake.emit('quarn://open-project', p), '/Volumes/Show/notes.txt');
    await roundTrip(page);
    expect(count('/api/ingest/active')).toBe(listed);

    await page.evaluate((p) => (window as any).__fake.emit('quarn://open-project', p), ` ${bPath} `);
    await page.getByText('Import in progress').waitFor();
    expect(await page.locator('.import-rows li').allTextContents()).toEqual([`Card 1 · ${A}`, `Card 2 · ${A}`]);
    await page.getByText(`You're importing 2 cards into ${A}. Opening another project will pause the import. You can resume it when you come back.`).waitFor();
    await page.screenshot({ path: join(SHOTS, 'switch-guard.png') });
    await page.getByRole('button', { name: 'Pause import & open' }).click();
    await page.locator('.project-name', { hasText: B }).waitFor();
    const pauses = h.api.state.log.filter((r) => r.path.endsWith('/pause'));
    // both pauses go out together: their order of arrival is free
    expect(pauses.map((r) => [r.path, r.body]).sort()).toEqual([
      [`/api/projects/${enc(A)}/ingest/j1/pause`, { reason: 'project_switch' }],
      [`/api/projects/${enc(A)}/ingest/j2/pause`, { reason: 'project_switch' }],
    ]);
    expect(h.api.requests('/api/projects/open').at(-1)?.body).toEqual({ path: bPath });
    expect(await page.evaluate(() => document.body.dataset.phase)).toBe('import');
    await page.close();
  });

  it('opens a pending path once when the event already gave it', async () => {
    const path = `/Volumes/Show/${B}/${B}.qn`;
    h.api.state.openPaths = { [path]: { name: B } };
    const page = await h.newPage({
      bridge: { replies: { pending_open_project: { fn: '() => new Promise((r) => { window.__releasePending = r; })' } } },
    });
    const before = count('/api/projects/open');
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await page.waitForFunction(() => typeof (window as any).__releasePending === 'function');
    await page.evaluate((p) => (window as any).__fake.emit('quarn://open-project', p), path);
    await page.evaluate((p) => (window as any).__releasePending(p), path);
    await page.locator('.project-name', { hasText: B }).waitFor();
    await roundTrip(page);
    expect(count('/api/projects/open') - before).toBe(1);
    await page.close();
  });

  it('asks before quitting with imports running; Escape keeps importing; "Quit anyway" quits; a failed listing quits at once', async () => {
    h.api.state.imports = [...imports, ...['3', '4', '5', '6'].map((n) => ({ ...imports[0], job_id: `j${n}`, device_name: `Card ${n}`, project_name: B }))];
    const page = await h.newPage({ bridge: {} });
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await page.waitForFunction(() => (window as any).__fake.listening('quarn://close-requested') > 0);
    await page.evaluate(() => (window as any).__fake.closeRequest());
    await page.getByText('Quit Ruxo?').waitFor();
    await page.getByText("You're closing Ruxo while 6 card imports are running. Imports will pause safely. You can resume them next time you open the app.").waitFor();
    expect(await page.locator('.import-rows li').allTextContents()).toEqual([`Card 1 · ${A}`, `Card 2 · ${A}`, `Card 3 · ${B}`, `Card 4 · ${B}`, '+ 2 more']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Keep importing');
    await page.screenshot({ path: join(SHOTS, 'quit-prompt.png') });
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByText('Quit Ruxo?').count()).toBe(0);
    expect((await bridgeCalls(page)).filter((c) => c.cmd === 'quit_confirmed')).toHaveLength(0);

    // "quarn://quit-requested" asks too; this time the user quits
    await page.evaluate(() => (window as any).__fake.emit('quarn://quit-requested', null));
    await page.getByRole('button', { name: 'Quit anyway' }).click();
    await page.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === 'quit_confirmed'));

    const page2 = await h.newPage({ bridge: {} });
    h.api.state.imports = 500;
    await page2.goto(h.pageUrl);
    await page2.locator('[data-screen="home"]').waitFor();
    await page2.waitForFunction(() => (window as any).__fake.listening('quarn://close-requested') > 0);
    await page2.evaluate(() => (window as any).__fake.closeRequest());
    await page2.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === 'quit_confirmed'));
    expect(await page2.getByText('Quit Ruxo?').count()).toBe(0);
    await page.close();
    await page2.close();
  });
});

describe('bars, bug report and shortcuts', () => {
  it('shows the bars with disabled reasons; "Projects" goes back Home', async () => {
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, B);
    expect(await page.getByRole('tab', { name: 'Sync' }).getAttribute('title')).toBe('Import at least one camera first');
    for (const t of ['Audio', 'Cuts', 'Export'])
      expect(await page.getByRole('tab', { name: t }).getAttribute('title')).toBe('Needs imported cameras and a completed sync first');
    await page.getByRole('button', { name: 'Back to projects' }).click();
    await page.locator('[data-screen="home"]').waitFor();
    expect(await page.evaluate(() => document.body.dataset.phase)).toBe('home');

    await openFromHome(page, A);
    await page.getByText('2 video tracks · 1 audio track').waitFor();
    await page.getByText('218 GB').waitFor();
    await page.getByText('free on Show').waitFor();
    await page.screenshot({ path: join(SHOTS, 'shell.png') });
    // arrows move between the enabled tabs; Enter selects
    await focusOn(page.getByRole('tab', { name: 'Import' }));
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-tab'))).toBe('Export');
    await page.keyboard.press('Enter');
    await page.locator('[data-screen="export"]').waitFor();
    expect(await page.evaluate(() => document.body.dataset.phase)).toBe('export');
    // Cuts stays mounted, hidden, once shown
    await page.getByRole('tab', { name: 'Cuts' }).click();
    await page.getByRole('tab', { name: 'Sync' }).click();
    await expect.poll(() => page.locator('.cuts-host[data-section-hidden="true"] [data-screen="cuts"]').count()).toBe(1);
    await page.close();
  });

  it('marks running and done phases in the tab list', async () => {
    h.api.state.documents[A] = doc(A, { tracks: [{ title: 'Intro' }], pipeline_status: { sync: 'running', audio: 'completed', export: 'completed' } });
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, A);
    expect(await page.getByRole('tab', { name: 'Sync, running' }).locator('.run-dot').count()).toBe(1);
    expect(await page.getByRole('tab', { name: 'Export' }).locator('.tick').count()).toBe(1);
    expect(await page.getByRole('tab', { name: 'Audio' }).locator('.tick').count()).toBe(1);
    await page.screenshot({ path: join(SHOTS, 'bars-running.png'), clip: { x: 0, y: 0, width: 1280, height: 64 } });
    await page.screenshot({ path: join(SHOTS, 'status-bar.png'), clip: { x: 0, y: 736, width: 1280, height: 64 } });
    await page.close();
  });

  it('sends a bug report, shows the failure texts, keeps the dialog on Escape with text typed; "?" types inside it', async () => {
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, A);
    await page.getByRole('button', { name: 'Report a bug' }).click();
    const area = page.getByLabel('What happened');
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');
    await area.pressSequentially('Cuts froze?');
    expect(await area.inputValue()).toBe('Cuts froze?');
    expect(await page.getByText('Keyboard shortcuts').count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog', { name: 'Report a bug' }).count()).toBe(1);

    h.api.state.reportReply = { status: 503, body: { detail: { code: 'busy' } } };
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText("Couldn't save the report: our server is busy. Wait a few minutes and press Send again.").waitFor();
    h.api.state.reportReply = { status: 200, body: { reportId: 'R-77', documentIncluded: false } };
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Report sent. Thanks!').waitFor();
    await page.getByText(`Your description and Ruxo's logs were sent. The document of «${A}» couldn't be attached. We'll look into it.`).waitFor();
    expect(h.api.requests('/api/report-bug').at(-1)?.body).toEqual({ description: 'Cuts froze?', project_name: A });
    await page.screenshot({ path: join(SHOTS, 'bug-report-sent.png') });
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog', { name: 'Report a bug' }).count()).toBe(0);
    await page.close();
  });

  it('opens the shortcuts panel with "?" on the current page; without the crowd feature two groups are gone', async () => {
    h.api.state.features = { autoReframe: false, crowd: false };
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, A);
    await page.getByRole('tab', { name: 'Audio' }).click();
    await page.locator('body').press('?');
    await page.getByText('Keyboard shortcuts').waitFor();
    await page.getByText('You are in Audio').waitFor();
    expect(await page.getByRole('dialog').getByRole('tab', { name: 'Audio', selected: true }).count()).toBe(1);
    expect(await page.getByText('Boost editor').count()).toBe(0);
    expect(await page.getByText('Trim sample').count()).toBe(0);
    expect(await page.getByText('In Trim and Boost, plays the editor preview').count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, 'shortcuts.png') });
    // keys stop inside the panel; "?" closes it
    await page.keyboard.press('?');
    await expect.poll(() => page.getByText('Keyboard shortcuts').count()).toBe(0);

    await page.close();

    // with the crowd feature (read once per run)
    h.api.state.features = { autoReframe: false, crowd: true };
    const crowd = await h.newPage();
    await crowd.goto(h.pageUrl);
    await openFromHome(crowd, A);
    await crowd.getByRole('tab', { name: 'Audio' }).click();
    await crowd.locator('body').press('?');
    await crowd.getByText('Boost editor').waitFor();
    await crowd.getByText('In Trim and Boost, plays the editor preview').waitFor();
    await crowd.keyboard.press('Escape');
    await expect.poll(() => crowd.getByText('Keyboard shortcuts').count()).toBe(0);
    await crowd.close();
  });

  it('speaks Linux: Ctrl, Alt and Shift on every page of the shortcuts, the file manager on Home and the status bar; no text of the bundle names a Mac key or program', async () => {
    const MAC = /⌘|⌥|⇧|Finder|QuickTime|Mac keyboard|\bOption\b/;
    // every text and tooltip the page shows
    const texts = (page: Page) =>
      page.evaluate(() => [document.body.innerText, ...[...document.querySelectorAll('[title], [aria-label]')].map((e) => `${e.getAttribute('title')} ${e.getAttribute('aria-label')}`)].join('\n'));
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: 'Open in file manager' }).first().waitFor();
    expect(await texts(page)).not.toMatch(MAC);
    await openFromHome(page, A);
    await page.getByTitle('Open project in file manager').waitFor();
    expect(await texts(page)).not.toMatch(MAC);

    await page.locator('body').press('?');
    const panel = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    const shown: string[] = [];
    for (const tab of ['General', 'Sync', 'Audio', 'Cuts', 'Export']) {
      await panel.getByRole('tab', { name: tab }).click();
      await panel.getByRole('tab', { name: tab, selected: true }).waitFor();
      shown.push(await panel.innerText());
      if (tab === 'Cuts') await panel.screenshot({ path: join(SHOTS, 'shortcuts-cuts.png') });
    }
    const all = shown.join('\n');
    expect(all).not.toMatch(MAC);
    for (const word of ['Ctrl', 'Alt', 'Shift', 'Play or pause from the media keys', 'AltGr is supported on Italian keyboards']) expect(all).toContain(word);
    await page.close();

    // the screens this case does not open, their tooltips and the tour's cards: every string of the bundle
    const assets = join(DIST, 'assets');
    for (const f of readdirSync(assets).filter((n) => /\.(js|html)$/.test(n))) expect(readFileSync(join(assets, f), 'utf8'), f).not.toMatch(MAC);
  });

  it('turns developer mode on when the mocks answer: the Profile tab selects a failed run first', async () => {
    h.api.state.devMode = true;
    h.api.state.profiles = {
      [A]: {
        runs: [
          { run_id: 'r1', kind: 'sync', status: 'done' },
          { run_id: 'r2', kind: 'sync', status: 'failed' },
        ],
        r2: {
          phases: [{ name: 'decode', start: 0, end: 2 }, { name: 'align', start: 2, end: 5 }],
          events: [{ t: 0.5, code: 'decode.slow', meta: { clip: 'C001' } }, { t: 3, code: 'align.done', meta: {} }],
        },
      },
    };
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await openFromHome(page, A);
    await page.getByTitle('Developer timing profile (dev mode only)').click();
    await page.locator('[data-screen="profile"]').waitFor();
    expect(await page.getByRole('button', { name: /r2/ }).getAttribute('aria-pressed')).toBe('true');
    await page.locator('.phase-span', { hasText: 'align' }).waitFor();
    await page.getByPlaceholder('Search code or meta…').fill('c001');
    await page.waitForFunction(() => document.querySelectorAll('.dev-events tr').length === 1);
    await page.screenshot({ path: join(SHOTS, 'dev-profile.png') });
    await page.getByRole('button', { name: /r1/ }).click();
    await page.getByText('No phases recorded.').waitFor();
    await page.getByTitle('Developer timing profile (dev mode only)').click();
    await page.locator('[data-screen="import"]').waitFor();
    h.api.state.devMode = false;
    await page.close();
  });
});

describe('update prompt', () => {
  const CHANGELOG = 'https://updates.ruxo.app/changelog.json';
  const versions = ['0.5.0', '0.6.0', '0.7.0'].map((version) => ({ version, notes: [`What came in ${version}`] }));

  it('lists the versions since the installed one, installs and restarts; a failed install says so', async () => {
    const page = await h.newPage({
      bridge: {
        replies: {
          'plugin:updater|check': { value: { version: '0.6.0', body: '- fallback' } },
          'plugin:updater|download_and_install': { reject: 'network down' },
        },
      },
    });
    let fetches = 0;
    await page.route(CHANGELOG, (route) => {
      fetches++;
      return route.fulfill({ json: { versions }, headers: { 'Access-Control-Allow-Origin': '*' } });
    });
    await page.goto(h.pageUrl);
    await page.getByText('Update available').waitFor();
    await page.getByText('Version 0.6.0 · you have 0.4.0').waitFor();
    await page.getByText('What\u2019s new since 0.4.0').waitFor();
    expect(await page.locator('.update-version h4').allTextContents()).toEqual(['0.6.0', '0.5.0']);
    await page.screenshot({ path: join(SHOTS, 'update-prompt.png') });

    await page.getByRole('button', { name: 'Update and restart' }).click();
    await page.getByText('Update failed (network down). Check your connection and try again, or choose Later.').waitFor();
    // "Later" holds for the run: going into a project and back does not check again
    await page.getByRole('button', { name: 'Later' }).click();
    await openFromHome(page, A);
    await page.getByRole('button', { name: 'Back to projects' }).click();
    await page.locator('[data-screen="home"]').waitFor();
    expect(await page.getByText('Update available').count()).toBe(0);
    expect((await bridgeCalls(page)).filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);
    expect(fetches).toBe(1);

    // a working install: download and install, then restart
    const again = await h.newPage({ bridge: { replies: { 'plugin:updater|check': { value: { version: '0.6.0', body: '- Faster sync' } } } } });
    await again.route(CHANGELOG, (route) => route.abort('connectionrefused'));
    await again.goto(h.pageUrl);
    await again.getByText('What\u2019s new', { exact: true }).waitFor();
    await again.getByText('Faster sync').waitFor();
    await again.getByRole('button', { name: 'Update and restart' }).click();
    await again.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === 'plugin:process|restart'));
    const cmds = (await bridgeCalls(again)).map((c) => c.cmd).filter((c) => /^plugin:(updater|process)/.test(c));
    expect(cmds).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    await again.close();
    await page.close();
  });
});

describe('desktop events and the status bar', () => {
  it('stores the app version, toasts a refused Finder path, probes each project once and links the support address', async () => {
    h.api.state.openPaths = {};
    h.api.state.reportReply = { status: 429, body: { detail: { code: 'limit' } } };
    const page = await h.newPage({ bridge: {} });
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await page.waitForFunction(() => localStorage.getItem('ruxo.launch.lastVersion') === '0.4.0');
    await page.evaluate(() => {
      (window as any).__notices = [];
      window.addEventListener('quarn:notice', (e) => (window as any).__notices.push((e as CustomEvent).detail));
    });
    await page.waitForFunction(() => (window as any).__fake.listening('quarn://open-project') > 0);
    await page.evaluate(() => (window as any).__fake.emit('quarn://open-project', '/Volumes/Gone/Old.qn'));
    await page.waitForFunction(() => (window as any).__notices.length > 0);
    expect(await page.evaluate(() => (window as any).__notices)).toEqual([
      { text: 'No project file at /Volumes/Gone/Old.qn Check that the file is still there, then open it again.', tone: 'error', project: null },
    ]);

    const probes = count(`/api/projects/${enc(A)}/probe-backfill`);
    const reads = () => h.api.requests(`/api/projects/${enc(A)}`).filter((r) => r.method === 'POST').length;
    const readBefore = reads();
    await openFromHome(page, A);
    // the page has had a document poll's answer: it asks for the next one only once it has it
    await until(() => reads() >= readBefore + 3);
    await roundTrip(page);
    expect(count(`/api/projects/${enc(A)}/probe-backfill`) - probes).toBe(1);
    expect(h.api.requests(`/api/projects/${enc(A)}/probe-backfill`).at(-1)?.body).toEqual({ project_instance: doc(A).project_instance });

    await page.getByRole('button', { name: 'Report a bug' }).click();
    await page.getByLabel('What happened').fill('Too many');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText("Couldn't save the report: today's report limit has been reached.", { exact: false }).waitFor();
    await page.getByRole('link', { name: 'support@ruxo.app' }).click();
    await page.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === 'plugin:shell|open'));
    expect((await bridgeCalls(page)).find((c) => c.cmd === 'plugin:shell|open')?.args).toEqual({ path: 'mailto:support@ruxo.app' });
    await page.close();
  });

  it('opens the shortcuts panel on "quarn://show-shortcuts", reveals the project folder, and reports the project that did not open', async () => {
    h.api.state.openJobs[B] = { state: 'failed', error: 'Project not found' };
    const page = await h.newPage({ bridge: {} });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: new RegExp(B) }).click();
    await page.getByText("Couldn't open project").waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Report a bug' }).click();
    await page.getByText(`Ruxo attaches its logs and the document of the project that didn't open «${B}», so`).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();

    await openFromHome(page, A);
    await page.getByTitle('Open project in file manager').click();
    await until(() => count(`/api/projects/${enc(A)}/reveal`) > 0);
    await page.waitForFunction(() => (window as any).__fake.listening('quarn://show-shortcuts') > 0);
    await page.evaluate(() => (window as any).__fake.emit('quarn://show-shortcuts', null));
    await page.getByText('You are in Import').waitFor();
    // General is the page for Import
    expect(await page.getByRole('dialog').getByRole('tab', { name: 'General', selected: true }).count()).toBe(1);
    await page.close();
  });
});
