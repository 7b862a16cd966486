// Home on the built bundle: the recent list with covers and badges, New/Open/Locate, the
// reference library, About, the room, and the tutorial's start chapter.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { focusedName as focused } from './controls';
import { SHOTS, focusOn, harnessForFile, pausedClock, provenAnswer, roundTrip, until } from './harness';

const harness = harnessForFile();
const api = () => harness().api;

const project = (name: string, over: Record<string, unknown> = {}) => ({
  name, cameras: 2, tracks: 0, size: 3_200_000_000, pipeline_status: {}, missing: false, qn_path: `/Shows/${name}/${name}.qn`, cover: false, last_opened: 1_780_000_000, ...over,
});
const doc = (name: string) => ({ name, project_path: `/Shows/${name}`, project_instance: null, read_only: false, cameras: [], audio_sources: [], tracks: [], sources: [], notices: [], sync_data: { synced: false }, pipeline_status: {} });

beforeEach(() => {
  const s = api().state;
  s.projectsMode = 'ok';
  s.projects = [
    project('Club', { cameras: 1, tracks: 3, last_opened: 1_780_000_300, cover: true }),
    project('Warehouse', { pipeline_status: { export: 'completed' }, last_opened: 1_780_000_200 }),
    project('Rooftop', { last_opened: 1_780_000_200, cameras: 0 }),
    project('Old Barn', { missing: true, last_opened: 1_780_000_100 }),
    project('Festival', { missing: true, last_opened: null }),
  ];
  s.documents = Object.fromEntries(['Club', 'Warehouse', 'Rooftop', 'Gig', 'Other'].map((n) => [n, doc(n)]));
  s.openJobs = Object.fromEntries(['Club', 'Warehouse', 'Rooftop', 'Gig', 'Other'].map((n) => [n, { state: 'done', result: { name: n } }]));
  s.coverFails = {};
  s.coverTries = {};
  s.imports = [];
  s.createReply = null;
  s.albums = [];
  s.fingerprints = [{ jobs: [] }];
  s.albumDeleteStatus = 200;
});

async function home(opts: { tour?: boolean; viewport?: { width: number; height: number }; init?: (p: Page) => Promise<unknown> } = {}): Promise<Page> {
  const page = await harness().newPage({ tour: opts.tour, viewport: opts.viewport });
  await opts.init?.(page);
  await page.goto(harness().pageUrl);
  await page.locator('[data-screen="home"]').waitFor();
  return page;
}

const rowNames = (page: Page) => page.locator('.recent-row .recent-name').allTextContents();

describe('recent list', () => {
  it('orders rows, shows badges and offline rows, retries a failing cover three times then leaves it empty', async () => {
    api().state.coverFails = { Club: 4 };
    const page = await home({ viewport: { width: 1440, height: 900 } });
    await page.locator('.recent-row').first().waitFor();
    await expect.poll(() => rowNames(page)).toEqual(['Club', 'Warehouse', 'Rooftop']);
    await expect.poll(() => page.locator('.recent-row .badge').allTextContents()).toEqual(['Exported', 'New']);
    await expect.poll(() => page.locator('.recent-row[data-project="Club"] .recent-line').textContent()).toBe('1 camera · 3 tracks · 3.2 GB');
    await page.getByRole('button', { name: 'Show 2 offline' }).click();
    await expect.poll(() => rowNames(page)).toEqual(['Club', 'Warehouse', 'Rooftop', 'Old Barn', 'Festival']);
    expect(await page.locator('.recent-row.missing .badge').allTextContents()).toEqual(['File not found', 'File not found']);
    await page.getByRole('button', { name: 'Hide offline' }).waitFor();

    // each removal refreshes the list, and the failed cover gets its next try
    const covers = () => api().state.log.filter((r) => r.path === '/api/projects/Club/cover');
    const img = page.locator('.recent-row[data-project="Club"] img');
    await until(() => covers().length === 1);
    await img.waitFor({ state: 'detached' });
    for (const name of ['Festival', 'Old Barn', 'Rooftop', 'Warehouse']) {
      const row = page.locator(`.recent-row[data-project="${name}"]`);
      await row.getByRole('button', { name: 'Remove from list' }).click();
      await row.getByRole('button', { name: 'Remove', exact: true }).click();
      await row.waitFor({ state: 'detached' });
      await roundTrip(page);
      await img.waitFor({ state: 'detached' });
    }
    expect(covers().map((r) => r.query)).toEqual([{}, { v: '1' }, { v: '2' }, { v: '3' }]);
    expect(await img.count()).toBe(0);
    expect(api().state.log.filter((r) => r.method === 'DELETE').map((r) => r.path)).toEqual(
      ['Festival', 'Old Barn', 'Rooftop', 'Warehouse'].map((n) => `/api/projects/${encodeURIComponent(n)}`),
    );
    await page.close();
  });

  it("from the keys, a row's remove button tells its project; its question takes the focus on Cancel, which gives it back", async () => {
    const page = await home();
    const row = page.locator('.recent-row[data-project="Warehouse"]');
    const remove = row.getByRole('button', { name: 'Remove from list' });
    expect(await remove.getAttribute('title')).toBe('Remove from list');
    // its description is the project's name, as a screen reader says it after the button's name
    expect(await remove.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent)).toBe('Warehouse');
    await focusOn(remove);
    // nothing reaches the backend until Remove: neither a removal nor the file manager
    const logged = api().state.log.length;
    const acted = () => api().state.log.slice(logged).filter((r) => r.method === 'DELETE' || r.path.includes('reveal')).map((r) => `${r.method} ${r.path}`);
    await page.keyboard.press('Enter');
    await row.getByRole('button', { name: 'Remove', exact: true }).waitFor();
    await expect.poll(() => focused(page)).toBe('Cancel');
    // Enter again is the safe choice: the row stays, the focus back on its remove button
    await page.keyboard.press('Enter');
    await remove.waitFor();
    await expect.poll(() => remove.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(acted()).toEqual([]);
    // Shift+Tab from Cancel is Remove, which removes
    await page.keyboard.press('Enter');
    await expect.poll(() => focused(page)).toBe('Cancel');
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => focused(page)).toBe('Remove');
    await page.keyboard.press('Enter');
    await row.waitFor({ state: 'detached' });
    expect(acted()).toEqual(['DELETE /api/projects/Warehouse']);
    await page.close();
  });

  it('screenshot of the work column with a cover, badges and rows', async () => {
    const page = await home({ viewport: { width: 1440, height: 900 }, init: (p) => p.addInitScript(() => localStorage.setItem('ruxo.debug.clock', '10:30')) });
    await page.locator('.recent-row[data-project="Club"] img').waitFor();
    await page.screenshot({ path: join(SHOTS, 'home-list.png') });
    await page.close();
  });
});

describe('a long list', () => {
  it('lists 500 projects with only the rows near the view in the page, shows the offline ones and removes from either end', async () => {
    // How long these steps take is measured side by side with a list that renders every row by
    // bench/ui/bench_home_list.mjs; here, what keeps them short: the rows in the page stay few.
    const s = api().state;
    s.projects = Array.from({ length: 520 }, (_, i) =>
      project(`Show ${String(i).padStart(3, '0')}`, { last_opened: 1_780_000_000 + i, missing: i % 26 === 25, cover: i % 5 === 0, tracks: i % 7 }),
    );
    // the list arrives after start-up: Home shows one project, then a refresh brings the rest
    const all = s.projects;
    s.projects = [project('Seed', { last_opened: 1_790_000_000 })];
    const page = await home();
    await page.locator('.recent-row[data-project="Seed"]').waitFor();
    const rows = page.locator('.recent-row');
    const column = page.locator('.home-work');
    // the rows settle their heights as they are measured, moving what lies below them: the
    // buttons are pressed from the keyboard, which reaches the one meant wherever it is drawn
    const press = async (button: ReturnType<Page['locator']>) => {
      await focusOn(button);
      await page.keyboard.press('Enter');
    };
    const removeRow = async (row: ReturnType<Page['locator']>) => {
      await press(row.getByRole('button', { name: 'Remove from list' }));
      await press(row.getByRole('button', { name: 'Remove', exact: true }));
      await row.waitFor({ state: 'detached' });
    };

    s.projects = all;
    await removeRow(page.locator('.recent-row[data-project="Seed"]'));
    await page.locator('.recent-row[data-project="Show 518"]').waitFor();
    expect(await rows.count()).toBeLessThan(40);
    // the offline rows shown, the column scrolled to the oldest, which is removed
    await press(page.getByRole('button', { name: /^Show \d+ offline$/ }));
    await page.getByRole('button', { name: 'Hide offline' }).waitFor();
    // scrolled to the end until the oldest is drawn (the end moves as the rows there are measured)
    const oldest = page.locator('.recent-row.missing').last();
    await until(async () => {
      await column.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return (await oldest.count()) > 0 && (await oldest.getAttribute('data-project')) === 'Show 025';
    });
    expect(await rows.count()).toBeLessThan(40);
    const name = await oldest.getAttribute('data-project');
    await removeRow(page.locator(`.recent-row[data-project="${name}"]`));
    expect((s.projects as { name: string }[]).some((p) => p.name === name)).toBe(false);
    await press(page.getByRole('button', { name: 'Hide offline' }));
    await column.evaluate((el) => el.scrollTo(0, 0));
    await page.locator('.recent-row[data-project="Show 518"]').waitFor();
    await page.close();
  });
});

describe('new, open and locate', () => {
  it('refuses a slash, creates with the chosen folder, opens the project and remembers the folder', async () => {
    api().state.pickFolder = '/Shows/';
    const page = await home();
    await page.getByRole('button', { name: 'New project' }).click();
    const dialog = page.getByRole('dialog', { name: 'New project' });
    await dialog.getByLabel('Name').fill('A/B');
    await dialog.getByText('A name cannot contain / or :').waitFor();
    expect(await dialog.getByRole('button', { name: 'Create' }).isDisabled()).toBe(true);
    await dialog.getByLabel('Name').fill(' Gig ');
    await dialog.getByText('Creates folder Gig with Gig.qn inside.').waitFor();
    await dialog.getByRole('button', { name: 'Choose…' }).click();
    // the picker's answer is in the field once the page has it
    await expect.poll(() => dialog.getByLabel('Location').inputValue()).toBe('/Shows');
    expect(api().requests('/api/pick-folder')).toHaveLength(1);
    await dialog.getByRole('button', { name: 'Create' }).click();
    await page.locator('.top-bar').waitFor();
    expect(api().requests('/api/projects').filter((r) => r.method === 'POST').map((r) => r.body)).toEqual([{ name: 'Gig', location: '/Shows', create_folder: true }]);
    expect(api().requests('/api/projects/Gig/open')).toHaveLength(1);

    // back Home: the location is remembered; a folder holding a project is explained
    await page.getByRole('button', { name: 'Back to projects' }).click();
    await page.getByRole('button', { name: 'New project' }).click();
    await expect.poll(() => dialog.getByLabel('Location').inputValue()).toBe('/Shows');
    api().state.createReply = { status: 409, detail: { error: 'folder_has_project', path: '/Shows/Club/Club.qn', name: 'Club' } };
    await dialog.getByLabel('Name').fill('Club');
    await dialog.getByLabel('Name').press('Enter');
    await dialog.getByText('Folder "/Shows/Club" already holds "Club". Choose another folder.').waitFor();
    await page.close();
  });

  it('opens a converted project after the guard pauses the other import with "project_switch"; a failed picker toasts', async () => {
    const s = api().state;
    s.pickProjectFile = { path: '/Shows/Other/project.json' };
    s.openPaths = { '/Shows/Other/project.json': { name: 'Other', converted: true } };
    s.imports = [{ job_id: 'j9', project_name: 'Club', device_name: 'FX3', status: 'running' }];
    const page = await home();
    await page.getByRole('button', { name: 'Open project' }).click();
    const converted = page.getByRole('dialog', { name: 'Project converted' });
    await converted.getByText('Converted. project.json is kept as a backup and is no longer updated.').waitFor();
    await converted.getByRole('button', { name: 'Open project' }).click();
    const guard = page.getByRole('dialog', { name: 'Import in progress' });
    await guard.getByRole('button', { name: 'Pause import & open' }).click();
    await page.locator('.top-bar').waitFor();
    expect(api().requests('/api/projects/Club/ingest/j9/pause').map((r) => r.body)).toEqual([{ reason: 'project_switch' }]);
    await page.getByRole('button', { name: 'Back to projects' }).click();

    // an import of the project being opened needs no guard
    await page.getByRole('button', { name: /^Club/ }).click();
    await page.locator('.top-bar').waitFor();
    await page.getByRole('button', { name: 'Back to projects' }).click();

    s.pickProjectFile = { path: null, status: 500 };
    await page.getByRole('button', { name: 'Open project' }).click();
    await page.locator('.toast.tone-error').getByText('Could not open the file picker.').waitFor();
    expect(api().requests('/api/projects/Club/ingest/j9/pause')).toHaveLength(1);
    await page.close();
  });

  it('a locate that finds another project says so and keeps the missing row', async () => {
    const s = api().state;
    s.pickProjectFile = { path: '/Volumes/X/Gig/Gig.qn' };
    s.openPaths = { '/Volumes/X/Gig/Gig.qn': { name: 'Gig' } };
    const page = await home();
    await page.getByRole('button', { name: 'Show 2 offline' }).click();
    s.projects.push(project('Gig', { last_opened: 1_780_000_900 }));
    await page.locator('.recent-row[data-project="Old Barn"]').getByRole('button', { name: 'Locate…' }).click();
    await page.getByText('That folder holds "Gig", not "Old Barn". "Gig" has been added to the list instead.').waitFor();
    expect(await rowNames(page)).toEqual(['Gig', 'Club', 'Warehouse', 'Rooftop', 'Old Barn', 'Festival']);
    await page.close();
  });
});

describe('reference library and About', () => {
  it('imports an album, polls the fingerprints 1,500 ms apart until done and never after the library goes, and keeps an album whose delete failed', async () => {
    const s = api().state;
    s.pickFolder = '/Music/Isles/';
    s.importReply = { tracks_added: 12 };
    const job = (state: string, done: number) => ({ jobs: [{ album_id: 1, album: 'Isles', state, done, total: 12 }] });
    const page = await home();
    await page.clock.install();
    await page.getByRole('button', { name: /Reference library/ }).click();
    await page.getByText('No reference albums yet').waitFor();
    s.albums = [{ id: 1, name: 'Isles', artist: 'Bicep', track_count: 12, source_path: '/Music/Isles' }];
    s.fingerprints = [job('running', 3), job('running', 12), job('done', 12)];
    const polls = () => api().requests('/api/catalog/fingerprint-status').length;
    const before = polls();
    await page.getByRole('button', { name: 'Import album' }).click();
    await page.getByText('Imported 12 tracks.').waitFor();
    expect(api().requests('/api/catalog/albums/import').map((r) => r.body)).toEqual([{ path: '/Music/Isles' }]);
    await page.getByText('Isles: indexing 3 / 12 tracks').waitFor();
    await page.clock.runFor(1_500);
    await until(() => polls() === before + 2);
    await page.clock.runFor(1_500);
    await page.getByText('Isles ready to scan').waitFor();
    await page.clock.runFor(3_000);
    await until(() => polls() >= before + 3);
    await roundTrip(page);
    expect(polls()).toBe(before + 3);
    await page.clock.runFor(1_000);
    await page.getByText('Imported 12 tracks.').waitFor({ state: 'detached' });
    expect(await page.locator('.library-head').textContent()).toContain('1 album · 12 tracks');

    // the album page: a delete answered 500 keeps the album with the failure text
    s.albumDeleteStatus = 500;
    await page.getByRole('button', { name: /Isles/ }).first().click();
    await page.getByRole('button', { name: 'Back to library' }).waitFor();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('button', { name: 'Remove album?' }).click();
    await page.getByText("Couldn't remove the album. Try again, or restart Ruxo if it keeps failing.").waitFor();
    await page.getByRole('button', { name: 'Back to library' }).click();
    await page.locator('.shelf-row').getByText('Isles').waitFor();

    // indexing still runs when a project opens: the library goes and its poller with it
    s.fingerprints = [job('running', 5)];
    await page.getByRole('button', { name: 'Import album' }).click();
    await page.getByText('Isles: indexing 5 / 12 tracks').waitFor();
    await page.getByRole('button', { name: /^Club/ }).click();
    await page.locator('.top-bar').waitFor();
    await roundTrip(page);
    const left = polls();
    await page.clock.runFor(6_000);
    await roundTrip(page);
    expect(polls()).toBe(left);
    await page.close();
  });

  it('shows the version, the tested devices and copies the machine id; a failed read says so', async () => {
    const page = await home();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(harness().pageUrl).origin });
    await page.route('**/api/about', (route) =>
      route.fulfill({
        status: 200,
        headers: { ...provenAnswer(route.request().headers(), api().key), 'Content-Type': 'application/json' },
        body: JSON.stringify({ brand: 'Ruxo', version: '0.4.0', machineId: 'M-42', devices: [{ category: 'Cameras', items: [{ name: 'Sony FX3', tested: true }, { name: 'GoPro 12', tested: false }] }] }),
      }),
    );
    await page.getByRole('button', { name: 'About' }).click();
    const about = page.getByRole('dialog', { name: 'About' });
    await about.getByText('Version 0.4.0').waitFor();
    expect(await about.locator('.about-devices li').allTextContents()).toEqual(['Sony FX3Tested', 'GoPro 12']);
    await about.getByRole('button', { name: 'Copy' }).click();
    await about.getByRole('button', { name: 'Copied' }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('M-42');
    await about.getByRole('button', { name: 'Copy' }).waitFor({ timeout: 15_000 });
    await about.getByRole('button', { name: 'Close' }).click();

    await page.unroute('**/api/about');
    await page.route('**/api/about', (route) => route.fulfill({ status: 500, headers: provenAnswer(route.request().headers(), api().key), body: 'boom' }));
    await page.getByRole('button', { name: 'About' }).click();
    await about.getByText(/^Couldn't load the app info \(.+\)\. Close this window and open About again\.$/).waitFor();
    await page.close();
  });
});

describe('room', () => {
  it('shows the slot of the debug clock, fills the hour, swaps after 240 s and not with reduced motion', async () => {
    const night = await home({ init: (p) => p.addInitScript(() => localStorage.setItem('ruxo.debug.clock', '01:30')) });
    expect(await night.locator('.room').getAttribute('data-slot')).toBe('night');
    await night.screenshot({ path: join(SHOTS, 'room-night.png') });
    await night.close();

    // seeded draws: the first line of the deep slot, then the first other one
    const seeded = (p: Page) =>
      p.addInitScript(() => {
        localStorage.setItem('ruxo.debug.clock', '03:05');
        Math.random = () => 0;
      });
    const page = await home({ init: async (p) => (await pausedClock(p), await seeded(p)) });
    const line = page.locator('.room-line');
    expect(await line.textContent()).toBe("It's 3 AM. Again?");
    await page.bringToFront();
    await page.clock.runFor(240_000);
    await page.clock.runFor(259);
    expect(await line.textContent()).toBe("It's 3 AM. Again?");
    await page.clock.runFor(1);
    await expect.poll(() => line.textContent()).toBe("Looks like you're editing a set at 3 AM.");
    await page.close();

    const still = await home({ init: async (p) => (await p.emulateMedia({ reducedMotion: 'reduce' }), await pausedClock(p), await seeded(p)) });
    await still.bringToFront();
    await still.clock.runFor(241_000);
    expect(await still.locator('.room-line').textContent()).toBe("It's 3 AM. Again?");
    await still.close();
  });
});

describe('mascot', () => {
  it('hunts the pointer: crouches, trots, swipes three times, says "I almost had it." for 6 s; still with reduced motion', async () => {
    const page = await home({ viewport: { width: 1280, height: 800 }, init: async (p) => (await pausedClock(p), await p.addInitScript(() => localStorage.setItem('ruxo.debug.clock', '10:30'))) });
    const cat = page.locator('.room .mascot');
    const line = page.locator('.room-line');
    const room = (await page.locator('.room').boundingBox())!;
    const stage = (await page.locator('.room-stage').boundingBox())!;
    // a pointer moving low on the floor, to the right of the mascot
    const target = { x: room.x + room.width / 2 + 150, y: stage.y + stage.height - 70 };
    for (let i = 0; i < 4; i++) await page.mouse.move(target.x - 3 + i, target.y);
    await page.clock.runFor(400);
    await expect.poll(() => cat.getAttribute('data-mode')).toBe('stalk');
    await page.clock.runFor(600);
    for (let i = 0; i < 4; i++) await page.mouse.move(target.x + i, target.y);
    await expect.poll(() => cat.getAttribute('data-mode')).toMatch(/^(trot|bat)$/);
    await page.screenshot({ path: join(SHOTS, 'mascot-hunt.png'), clip: room });
    await page.clock.runFor(300);
    await page.mouse.move(target.x + 5, target.y);
    await expect.poll(() => cat.getAttribute('data-mode')).toBe('bat');
    await page.screenshot({ path: join(SHOTS, 'mascot-bat.png'), clip: room });
    for (let i = 0; i < 12 && (await cat.getAttribute('data-mode')) !== 'stare'; i++) {
      await page.mouse.move(target.x + (i % 2), target.y);
      await page.clock.runFor(250);
    }
    await expect.poll(() => cat.getAttribute('data-mode')).toBe('stare');
    await expect.poll(() => line.textContent()).toBe('I almost had it.');
    await page.screenshot({ path: join(SHOTS, 'mascot-stare.png'), clip: room });
    // the swipe that missed came at most 250 ms ago
    await page.clock.runFor(5_600);
    expect(await line.textContent()).toBe('I almost had it.');
    await page.clock.runFor(500);
    await expect.poll(() => line.textContent()).not.toBe('I almost had it.');
    // it went home and idles; the loop sleeps
    await expect.poll(() => cat.getAttribute('data-mode')).toBe('idle');
    await page.close();

    // a pointer fixed by the debugging key high above its head: it watches with its head tilted
    const high = await home({ init: async (p) => (await pausedClock(p), await p.addInitScript(() => localStorage.setItem('ruxo.debug.pointer', '400,330'))) });
    await high.clock.runFor(1_500);
    await expect.poll(() => high.locator('.room .mascot').getAttribute('data-mode')).toBe('watch');
    await high.screenshot({ path: join(SHOTS, 'mascot-watch.png'), clip: (await high.locator('.room').boundingBox())! });
    await high.close();

    // with reduced motion a pointer fixed by the debugging key calls nothing out
    const still = await home({
      init: async (p) => (await p.emulateMedia({ reducedMotion: 'reduce' }), await pausedClock(p), await p.addInitScript(() => localStorage.setItem('ruxo.debug.pointer', '380,80'))),
    });
    await still.clock.runFor(3_000);
    expect(await still.locator('.room .mascot').getAttribute('data-mode')).toBe('idle');
    await still.close();
  });
});

describe('tour', () => {
  it('runs the start chapter once with every card inside 1024 × 700, survives a reload and restarts with Tutorial', async () => {
    const page = await home({ tour: true, viewport: { width: 1024, height: 700 } });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    const titles: string[] = [];
    for (let i = 0; i < 7; i++) {
      await card.locator('.tour-count', { hasText: `${i + 1} / 7` }).waitFor();
      titles.push((await card.locator('h2').textContent()) ?? '');
      const box = (await card.boundingBox())!;
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.y).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(1024);
      expect(box.y + box.height).toBeLessThanOrEqual(700);
      expect(await card.locator('.tour-count').textContent()).toBe(`${i + 1} / 7`);
      if (titles[i] === 'Create or open') await page.screenshot({ path: join(SHOTS, 'tour-hole.png') });
      if (i < 6) await page.keyboard.press('ArrowRight');
    }
    expect(titles).toEqual(["Hey. I'm Ruxo.", "You're a beta tester", 'Report a bug', 'Create or open', 'Recent projects', 'Reference library', 'This tour']);
    await card.getByRole('button', { name: 'Done' }).click();
    await card.waitFor({ state: 'detached' });
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('quarn.tour.v1')))!)).toEqual({ seen: ['start'] });
    await page.reload();
    await page.locator('[data-screen="home"]').waitFor();
    await roundTrip(page);
    expect(await card.count()).toBe(0);
    await page.getByRole('button', { name: 'Tutorial' }).click();
    await card.getByText("Hey. I'm Ruxo.").waitFor();
    // Escape goes to the top-most dialog: the tour card here, and the focus back to the button
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Tutorial');
    await page.close();
  });

  it('a press on the dimmed page beside the card leaves the card open with the focus in it', async () => {
    const page = await home({ tour: true, viewport: { width: 1024, height: 700 } });
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.locator('.tour-count', { hasText: '1 / 7' }).waitFor();
    await expect.poll(() => focused(page)).toBe('Next');
    const box = (await card.boundingBox())!;
    // beside the card, on the dimmed page
    await page.mouse.click(Math.max(box.x - 40, 5), 690);
    await roundTrip(page);
    expect(await card.count()).toBe(1);
    expect(await card.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await page.keyboard.press('Enter');
    await card.locator('.tour-count', { hasText: '2 / 7' }).waitFor();
    await page.close();
  });

  it('skips a step whose target is missing with a warning', async () => {
    const page = await harness().newPage({ tour: true });
    const warnings: string[] = [];
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
    await page.addInitScript(() => {
      // the report button loses its target mark as soon as it appears
      new MutationObserver(() => document.querySelector('[data-tour="start.report"]')?.removeAttribute('data-tour')).observe(document, { subtree: true, childList: true });
    });
    await page.goto(harness().pageUrl);
    const card = page.getByRole('dialog', { name: 'Tutorial' });
    await card.getByText("Hey. I'm Ruxo.").waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await card.locator('h2', { hasText: 'Create or open' }).waitFor({ timeout: 15_000 }).catch(async (e) => {
      await page.screenshot({ path: join(SHOTS, 'tour-missing-failed.png') });
      throw new Error(`${e.message}\n${warnings.join('\n')}`);
    });
    expect(warnings).toContain('[tour] Skipping start: unresolved target start.report');
    // Left goes back over the missing step too
    await page.keyboard.press('ArrowLeft');
    await card.locator('h2', { hasText: "You're a beta tester" }).waitFor();
    await page.close();
  });
});
