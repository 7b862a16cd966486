// Failures as the user reads them, on the built bundle with the fixture project "Night": a
// failed reply reads as its detail (or its plain text) on every screen, never as the raw JSON,
// and a project list or a library that failed to load says so on Home with a way to try again.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeEach, describe, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import { crowdLibrary, harvestReply } from '../standin/crowd.mjs';
import { FAKE_ENGINE as ENGINE, harnessForFile, provenAnswer, SHOTS } from './harness';

const hf = harnessForFile();
const P = 'Night';
const base = `/api/projects/${P}`;

beforeEach(() => {
  const s = hf().api.state;
  seedNight(s);
  s.features = { autoReframe: false, crowd: true };
  s.albums = [{ id: 1, name: 'Isles', track_count: 9 }];
  Object.assign(s.crowd, { samples: crowdLibrary(), modes: {}, harvest: harvestReply(), trimContext: {}, reclean: {}, extend: {}, generate: null, aborted: {} });
  s.cuts[P] = { doc: { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', cuts: [{ t_start_sec: 0, device_id: 'camA', zoom: null }] }] }, put: [], grid: { beats: [], bars: [], drops: [] }, luts: [] };
  s.exports[P] = { summary: { cameras: 2, clips_total: 2, duration_s: 900 }, sequences: [] };
  s.sync[P] = {
    durations: {},
    clips: {},
    positions: {},
    warmup: [{ running: false, done: 0, total: 0 }],
    status: { state: 'done', run_id: 'r0', results: [], io_warnings: [] },
    peaks: {},
    stopwatch: { available: false, scanning: false, unread: 0, cameras: [] },
  };
});

/** Every `method` request to `path` fails with `status` and `body` (JSON unless it is a text). */
function failing(page: Page, path: string, method: string, body: unknown, status = 500) {
  return page.route(
    (url) => url.pathname === path,
    (route) =>
      route.request().method() === method
        ? route.fulfill({
            status,
            headers: provenAnswer(route.request().headers(), hf().api.key),
            contentType: typeof body === 'string' ? 'text/plain' : 'application/json',
            body: typeof body === 'string' ? body : JSON.stringify(body),
          })
        : route.fallback(),
  );
}

async function newPage(): Promise<Page> {
  const page = await hf().newPage({ viewport: { width: 1440, height: 900 }, bridge: { replies: ENGINE } });
  page.setDefaultTimeout(30_000);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  return page;
}

describe('Home', () => {
  it('a failed project list and a failed library say so with Try again, which reads them again', async () => {
    const page = await newPage();
    await failing(page, '/api/projects', 'GET', { detail: 'boom' });
    await failing(page, '/api/catalog/albums', 'POST', { detail: 'library boom' });
    await page.goto(hf().pageUrl);
    const recent = page.locator('.projects-error');
    await expect.poll(() => recent.innerText()).toContain('boom');
    await page.getByRole('button', { name: /Reference library/ }).click();
    const library = page.locator('.library-error');
    await expect.poll(() => library.innerText()).toContain('library boom');
    expect(await page.locator('.library-head').innerText()).not.toContain('0 albums');
    expect(await page.getByText('No reference albums yet').count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, 'home-list-failed.png') });

    await page.unrouteAll();
    await recent.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('button', { name: /Night/ }).waitFor();
    expect(await recent.count()).toBe(0);
    await library.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.shelf-row', { hasText: 'Isles' }).waitFor();
    expect(await page.locator('.library-head').innerText()).toContain('1 album · 9 tracks');
    await page.close();
  });
});

describe('screens', () => {
  // tab, the failing request, what the user does, where the text shows, the reply and its text
  const cases: [string, string, string, (page: Page) => Promise<unknown>, string, unknown, string][] = [
    ['Sync', `${base}/corvane/run`, 'POST', (page) => page.locator('.sync-button').click(), '[data-screen="sync"]', { detail: 'boom' }, 'boom'],
    ['Audio', `${base}/mix`, 'POST', async () => undefined, '[data-screen="audio"]', { detail: 'boom' }, 'boom'],
    ['Cuts', `${base}/cuts/generate`, 'POST', (page) => page.locator('.cuts-header').getByRole('button', { name: 'Let Ruxo cook' }).click(), '.cuts-header', { detail: 'boom' }, 'boom'],
    [
      'Export',
      `${base}/export`,
      'POST',
      async (page) => {
        await page.getByRole('button', { name: 'Export for Premiere' }).click();
        await page.getByRole('dialog', { name: 'Export for Premiere' }).getByRole('button', { name: 'Export', exact: true }).click();
      },
      '.screen.export',
      { detail: 'boom' },
      'boom',
    ],
    ...(
      [
        ['a detail list', { detail: [{ msg: 'boom', loc: ['body'] }] }, 'boom'],
        ['a plain-text reply', 'Crowd mic is offline', 'Crowd mic is offline'],
        ['a reply without a text', {}, 'Scan failed.'],
        ['a blank detail', { detail: '' }, 'Scan failed.'],
      ] as const
    ).map(
      ([what, reply, text]) =>
        [
          `Crowd, ${what}`,
          `${base}/mix/harvest`,
          'POST',
          async (page: Page) => {
            await page.getByRole('tab', { name: 'Crowd', exact: true }).click();
            await page.getByLabel('Crowd mic').selectOption('room');
            await page.getByRole('button', { name: 'Find crowd' }).click();
          },
          '.crowd-find',
          reply,
          text,
        ] as [string, string, string, (page: Page) => Promise<unknown>, string, unknown, string],
    ),
  ];
  it.each(cases)('%s: a failed request reads as its text', async (what, path, method, act, where, reply, text) => {
    const page = await newPage();
    await failing(page, path, method, reply);
    await page.goto(hf().pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.locator('.top-bar').waitFor();
    const tab = what.split(',')[0];
    await page.getByRole('tab', { name: new RegExp(`^${tab === 'Crowd' ? 'Audio' : tab}`) }).click();
    await page.locator(where === '.crowd-find' ? '[data-screen="audio"]' : where).waitFor();
    await act(page);
    await expect.poll(() => page.locator(where).innerText()).toContain(text);
    expect(await page.locator(where).innerText()).not.toMatch(/[{}[\]]/);
    await page.close();
  });
});
