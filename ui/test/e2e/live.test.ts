// Live channels on the built bundle: WebSocket retries, alerts, the jobs stream with its sound,
// and the Job Center's two-click import cancel.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { SHOTS, harnessForFile, pausedClock, roundTrip, runClockUntil, until } from './harness';

const harness = harnessForFile();

const SHOW = 'Live at the Docks';

/** Opens the stand-in's one project from Home; with a paused clock the clock is run meanwhile. */
/** The stand-in's one project, listed on Home. */
function showProject(): void {
  const s = harness().api.state;
  s.projects = [{ name: SHOW, cameras: 1, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: `/v/${SHOW}.qn`, cover: false, last_opened: null }];
  s.documents = { [SHOW]: { name: SHOW, project_path: '/v', project_instance: null, read_only: false, cameras: [{ device_id: 'cam', storage_bytes: 1 }], audio_sources: [], tracks: [], sources: [], notices: [], sync_data: { synced: false }, pipeline_status: {} } };
  s.openJobs = { [SHOW]: { state: 'done', result: { name: SHOW, read_only: false, notices: [], relinked: [] } } };
}

/** Opens the project from Home; with a paused clock the clock is run meanwhile. */
async function openShow(page: Page, clock: boolean): Promise<void> {
  const streams = () => harness().api.requests('/api/jobs/events').length;
  const before = streams();
  await page.getByRole('button', { name: new RegExp(SHOW) }).click();
  const bar = page.locator('.top-bar');
  if (clock) await runClockUntil(page, () => bar.isVisible(), 250);
  await bar.waitFor();
  // the jobs stream was reopened for the project
  await until(() => streams() > before && harness().api.live.streams() === 1).catch((e) => {
    throw new Error(`${e.message}: ${streams()} ${before} ${harness().api.live.streams()}`);
  });
}

/**
 * The page's own count of the sockets it made and of the closes it has handled (counted after the
 * page's own handler has run, so the retry it schedules is armed by then).
 */
async function countSockets(page: Page): Promise<() => Promise<{ made: number; closed: number }>> {
  await page.addInitScript(() => {
    const seen = { made: 0, closed: 0 };
    (window as unknown as { __sockets: typeof seen }).__sockets = seen;
    window.WebSocket = class extends WebSocket {
      constructor(...a: ConstructorParameters<typeof WebSocket>) {
        super(...a);
        seen.made++;
        // the page sets its handlers as it makes the socket: this one comes after them
        queueMicrotask(() => this.addEventListener('close', () => seen.closed++));
      }
    };
  });
  return () => page.evaluate(() => ({ ...(window as unknown as { __sockets: { made: number; closed: number } }).__sockets }));
}

async function homeWithClock(init?: (page: Page) => Promise<unknown>): Promise<Page> {
  showProject();
  const page = await harness().newPage();
  await pausedClock(page);
  await init?.(page);
  await page.goto(harness().pageUrl);
  await page.locator('[data-screen="home"]').waitFor();
  return page;
}

describe('live socket', () => {
  it('retries refused upgrades after 500, 1,000, 2,000, 4,000 and 5,000 ms, and 500 ms after an open', async () => {
    harness().api.state.wsMode = 'refuse';
    const before = harness().api.state.wsAttempts.length;
    const attempts = () => harness().api.state.wsAttempts.length - before;
    let sockets: () => Promise<{ made: number; closed: number }> = () => Promise.reject(new Error('not counting yet'));
    const page = await homeWithClock(async (p) => (sockets = await countSockets(p)));
    // the page has handled the close of each socket so far (and armed its retry)
    const handled = async (n: number) => until(async () => (await sockets()).closed === n);
    // the page made no socket more than `n`, and the stand-in saw none
    const madeNoMore = async (n: number) => {
      expect((await sockets()).made).toBe(n);
      expect(attempts()).toBe(n);
    };
    await until(() => attempts() === 1);
    for (const wait of [500, 1_000, 2_000, 4_000]) {
      const n = attempts();
      await handled(n);
      await page.clock.runFor(wait - 1);
      await madeNoMore(n);
      await page.clock.runFor(1);
      await until(() => attempts() === n + 1);
    }
    // the fifth wait is capped at 5 s; this time the upgrade succeeds
    harness().api.state.wsMode = 'ok';
    await handled(5);
    await page.clock.runFor(4_999);
    await madeNoMore(5);
    await page.clock.runFor(1);
    await until(() => harness().api.live.sockets() === 1);
    expect(attempts()).toBe(6);

    // after a successful open the count starts over: 500 ms
    harness().api.live.wsClose();
    await until(() => harness().api.live.sockets() === 0);
    await handled(6);
    await page.clock.runFor(499);
    await madeNoMore(6);
    await page.clock.runFor(1);
    await until(() => attempts() === 7);
    expect(harness().api.state.wsAttempts.slice(before).map((a) => a.refused)).toEqual([true, true, true, true, true, false, false]);
    await page.close();
  });
});

describe('jobs stream and Job Center', () => {
  it('plays one sound for two sync completions in a row and none for a cancelled one', async () => {
    const page = await harness().newPage();
    await page.addInitScript(() => {
      const w = window as unknown as { __soundStarts: number };
      w.__soundStarts = 0;
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (...a: Parameters<typeof start>) {
        w.__soundStarts++;
        return start.apply(this, a);
      };
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        w.__soundStarts++;
        return play.call(this);
      };
    });
    showProject();
    await page.goto(harness().pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await openShow(page, false);
    const done = (id: string, state: string) => ({ id, kind: 'sync.run', label: 'Sync', project: SHOW, state, progress: { done: 1, total: 1, unit: 'steps' } });
    harness().api.live.pushJob('job.done', done('s1', 'done'));
    harness().api.live.pushJob('job.done', done('s2', 'done'));
    harness().api.live.pushJob('job.done', done('s3', 'cancelled'));
    harness().api.live.pushJob('job.done', '{broken');
    const starts = () => page.evaluate(() => (window as unknown as { __soundStarts: number }).__soundStarts);
    await expect.poll(starts).toBe(1);
    // the stream's last message (the broken one) has been handled: the page shows the outcomes
    await page.locator('.jc-button').click();
    await page.getByText('Sync: cancelled').waitFor();
    await roundTrip(page);
    expect(await starts()).toBe(1);
    // the recent list shows the outcomes
    expect(await page.locator('.jc-recent li').count()).toBe(3);
    await page.keyboard.press('Escape');
    await page.locator('.jc-popover').waitFor({ state: 'detached' });

    // a paused import becomes an alert, and the Job Center asks for the user
    await until(() => harness().api.live.sockets() > 0);
    harness().api.live.wsPush({ type: 'ingest:status', status: 'paused', job_id: 'j1', device_name: 'A7S III', project_name: SHOW, pause_reason: 'user' });
    harness().api.live.wsPush('not json');
    await page.locator('.jc-button .jc-mascot[data-mood="ask"]').waitFor();
    await page.close();
  });

  it('cancels an import on the second click only, the arming lapsing after 5 s or undone by Escape', async () => {
    const page = await homeWithClock();
    await openShow(page, true);
    harness().api.live.pushJob('job.upsert', {
      id: 'copy/1', kind: 'ingest.copy', label: 'Copying A7S III', project: SHOW, state: 'running', cancellable: true,
      phase: 'copying', eta_s: 95, progress: { done: 3, total: 10, unit: 'files' },
    });
    harness().api.live.pushJob('job.upsert', {
      id: 'sync-1', kind: 'sync.run', label: 'Sync', project: SHOW, state: 'running', cancellable: true,
      phase: 'measure', eta_s: 42.4, progress: { done: 6, total: 10, unit: 'steps' },
    });
    // two active jobs: the batch's label, sync 60 % and the copy 30 % averaged per kind
    await page.getByRole('button', { name: '0 of 2 background jobs finished, 45%', exact: true }).click();
    const row = page.locator('.jc-row[data-job-id="copy/1"]');
    await row.getByText('copying · 30% · ~2 min').waitFor();
    await page.locator('.jc-row[data-job-id="sync-1"]').getByText('Measuring pairs · 60% · ~42 s').waitFor();
    await page.screenshot({ path: join(SHOTS, 'job-center.png') });
    const cancels = () => harness().api.requests('/api/jobs/copy%2F1/cancel').length;
    await row.getByRole('button', { name: 'Cancel' }).click();
    const armed = row.getByRole('button', { name: 'Confirm cancelling Copying A7S III. What has already been copied is deleted.' });
    await armed.waitFor();
    expect(await armed.textContent()).toBe('Confirm?');
    await page.screenshot({ path: join(SHOTS, 'job-center-armed.png') });
    await page.clock.runFor(4_999);
    await armed.click();
    await until(() => cancels() === 1);
    await row.getByRole('button', { name: 'Cancel' }).click();
    await armed.waitFor();
    await page.clock.runFor(5_000);
    await row.getByRole('button', { name: 'Cancel' }).waitFor();
    await roundTrip(page);
    expect(cancels()).toBe(1);
    // Escape disarms first, and closes the list only then
    await row.getByRole('button', { name: 'Cancel' }).click();
    await armed.waitFor();
    await page.keyboard.press('Escape');
    await row.getByRole('button', { name: 'Cancel' }).waitFor();
    expect(await page.locator('.jc-popover').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.locator('.jc-popover').waitFor({ state: 'detached' });
    expect(cancels()).toBe(1);
    await page.close();
  });
});
