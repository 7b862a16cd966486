// A development build (React's double mount of every effect) on the stand-in: the start-up
// reads, the live channels and the update check each happen once, and a project opens.
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bridgeCalls, roundTrip, startHarness, until, type Harness } from './harness';

const ROOT = join(__dirname, '..', '..');
const DEV_DIST = join(ROOT, 'dist-dev');
let h: Harness;

beforeAll(async () => {
  await build({ root: ROOT, configFile: join(ROOT, 'vite.config.ts'), mode: 'development', logLevel: 'warn', build: { outDir: DEV_DIST, emptyOutDir: true } });
  h = await startHarness(DEV_DIST);
});
afterAll(async () => {
  await h?.close();
});

it('starts each poll, stream and check once under the double mount', async () => {
  const name = 'Docks';
  h.api.state.projects = [{ name, cameras: 1, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: '/v/Docks.qn', cover: false, last_opened: null }];
  h.api.state.documents = { [name]: { name, project_path: '/v', cameras: [{ device_id: 'a', storage_bytes: 1 }], sync_data: { synced: false } } };
  h.api.state.openJobs = { [name]: { state: 'done', result: { name } } };
  const page = await h.newPage({
    bridge: { replies: { 'plugin:updater|check': { value: null }, engine_clock_probe: { fn: '() => ({ host_ns: 1e9, seq: 1 })' } } },
  });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(h.pageUrl);
  await page.locator('[data-screen="home"]').waitFor();
  await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);
  // the page's first requests, and then one of its own after them
  await until(() => h.api.requests('/api/projects').length > 0 && h.api.requests('/api/dev/mocks').length > 0);
  await until(async () => {
    const cmds = (await bridgeCalls(page)).map((c) => c.cmd);
    return cmds.includes('plugin:updater|check') && cmds.includes('pending_open_project');
  });
  await roundTrip(page);
  expect(h.api.requests('/api/projects')).toHaveLength(1);
  expect(h.api.requests('/api/dev/mocks')).toHaveLength(1);
  expect(h.api.live.sockets()).toBe(1);
  expect(h.api.live.streams()).toBe(1);
  expect((await bridgeCalls(page)).filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);
  expect((await bridgeCalls(page)).filter((c) => c.cmd === 'pending_open_project')).toHaveLength(1);

  await page.getByRole('button', { name: /Docks/ }).click();
  await page.locator('[data-screen="import"]').waitFor();
  await page.getByRole('button', { name: 'Report a bug' }).click();
  await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');
  await page.keyboard.press('Escape');
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Report a bug');
  expect(errors).toEqual([]);
  await page.close();
});
