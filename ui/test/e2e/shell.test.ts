import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeCalls, SHOTS, startHarness, until, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe('start screen and backend readiness', () => {
  it('leaves the start screen on the first answer, an HTTP error included, from another origin', async () => {
    h.api.state.projectsMode = 500;
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    expect(await page.evaluate(() => document.body.dataset.phase)).toBe('home');
    expect(h.api.requests('/api/projects')).toHaveLength(1);
    await page.close();
  });

  it('shows the unreachable text only after 120 s of refused tries, then polls every 5 s; Retry restarts the 1 s cadence', async () => {
    const page = await h.newPage();
    let tries = 0;
    let refused = 0;
    await page.route('**/api/projects', async (route) => {
      tries++;
      await route.abort('connectionrefused');
      refused++;
    });
    // counts the project list reads whose promise has settled in the page: once a read is
    // counted, the readiness chain after it (and its next timer) has run too
    await page.addInitScript(() => {
      const w = window as unknown as { __settled: number; fetch: typeof fetch };
      w.__settled = 0;
      const orig = w.fetch.bind(window);
      w.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        const p = orig(input, init);
        if (String(input instanceof Request ? input.url : input).endsWith('/api/projects')) p.then(() => w.__settled++, () => w.__settled++);
        return p;
      };
    });
    const settled = async (want: number) => {
      const end = Date.now() + 5_000;
      while ((await page.evaluate(() => (window as unknown as { __settled: number }).__settled)) < want) {
        if (Date.now() > end) throw new Error(`read ${want} did not settle in the page`);
        await new Promise((r) => setTimeout(r, 10));
      }
    };
    // a paused clock: time moves only when the test runs it
    const t0 = new Date('2026-06-01T20:00:00Z').getTime();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1_000);
    await page.goto(h.pageUrl);
    await page.getByText('Starting backend…').waitFor();
    await until(() => tries === 1);
    await settled(1);
    await page.screenshot({ path: join(SHOTS, 'start-screen.png') });

    // one try per second: step the clock one second at a time and let each refusal settle
    // in the page before the next step
    const step = async (ms: number, want: number) => {
      await page.clock.runFor(ms);
      await until(() => tries === want && refused === want).catch((e) => {
        throw new Error(`${e.message} (tries ${tries}, want ${want})`);
      });
      await settled(want);
    };
    for (let s = 1; s <= 119; s++) await step(1_000, s + 1);
    expect(await page.getByText("Ruxo's engine isn't responding").count()).toBe(0);
    await step(1_000, 121); // 120 s after the first try: unreachable
    await step(1_000, 121);
    await step(1_000, 121);
    await page.getByText("Ruxo's engine isn't responding").waitFor();
    await page.screenshot({ path: join(SHOTS, 'unreachable.png') });

    // from now on every 5 s: the next tries at 125 s and 130 s
    await step(2_900, 121);
    await step(200, 122);
    await step(4_900, 122);
    await step(100, 123);

    // Retry: a try at once, then the 1 s cadence again
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(() => tries === 124);
    await settled(124);
    await page.getByText('Starting backend…').waitFor();
    await step(1_000, 125);

    // the backend comes up: the next try reaches the stand-in and the screen moves on
    await page.unroute('**/api/projects');
    h.api.state.projectsMode = 'ok';
    h.api.state.projects = [{ name: 'Live at the Docks', cameras: 3, tracks: 1, size: 1, missing: false }];
    await page.clock.runFor(1_000);
    await page.locator('[data-screen="home"]').waitFor();
    await page.screenshot({ path: join(SHOTS, 'home.png') });
    await page.close();
  });
});

describe("the backend's port held by another program", () => {
  const HELD =
    "127.0.0.1:41202, the port of Ruxo's backend, is held by another program, run by user nobody (uid 65534): Ruxo will not connect to it. Quit Ruxo and open it again.";
  const TITLE = "Another program holds Ruxo's backend port";

  it('sends nothing there and says so; Retry reaches the backend with the key once the port is its own; a reconnection asks first', async () => {
    h.api.state.projectsMode = 'ok';
    h.api.state.projects = [{ name: 'Planted Show', cameras: 1, tracks: 1, size: 1, missing: false }];
    // every request and upgrade that reaches the stand-in, preflights included
    let reached = 0;
    const count = () => reached++;
    h.api.server.on('request', count);
    h.api.server.on('upgrade', count);
    const asks = async (page: import('playwright-core').Page) => (await bridgeCalls(page)).filter((c) => c.cmd === 'backend_address').length;
    // the window refuses the address, though the page was given one in its globals as well
    const page = await h.newPage({ bridge: { replies: { backend_address: { reject: HELD } } } });
    await page.goto(h.pageUrl);
    await page.getByRole('heading', { name: TITLE }).waitFor();
    await page.getByText(HELD).waitFor();
    await until(async () => (await asks(page)) >= 3);
    expect(reached).toBe(0);
    expect(await page.getByText('Planted Show').count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, 'port-held.png') });

    // the port is the backend's again: Retry reaches it, every request with the key
    const refused = h.api.state.refused.length;
    await page.evaluate(([base, key]) => (window as any).__fake.reply('backend_address', { value: { base, key } }), [h.apiBase, h.api.key]);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Planted Show').waitFor();
    await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);
    expect(h.api.state.refused.length).toBe(refused);

    // the backend's connection breaks and another program holds the port: the page asks before
    // it reconnects, says so again, and its socket reaches nothing while the port is held
    await page.evaluate((text) => (window as any).__fake.reply('backend_address', { reject: text }), HELD);
    const before = await asks(page);
    const attempts = h.api.state.wsAttempts.length;
    reached = 0;
    h.api.live.wsClose();
    await page.getByRole('heading', { name: TITLE }).waitFor();
    await until(async () => (await asks(page)) >= before + 3);
    expect(reached).toBe(0);
    expect(h.api.state.wsAttempts.length).toBe(attempts);
    h.api.server.off('request', count);
    h.api.server.off('upgrade', count);
    await page.close();
  });
});

describe('client log', () => {
  it('posts 60 of 50 + 15 errors with the screen as context, across origins', async () => {
    h.api.state.projectsMode = 'ok';
    const before = h.api.requests('/api/client-log').length;
    const page = await h.newPage();
    await page.goto(h.pageUrl);
    await page.locator('[data-screen="home"]').waitFor();
    await page.evaluate(() => {
      const cyc: Record<string, unknown> = {};
      cyc.self = cyc;
      for (let i = 0; i < 50; i++) console.error('boom', i, cyc, 1n);
      for (let i = 0; i < 15; i++) window.dispatchEvent(new ErrorEvent('error', { message: 'late', filename: 'x.js', lineno: 3 }));
    });
    await until(() => h.api.requests('/api/client-log').length - before >= 60);
    await new Promise((r) => setTimeout(r, 300));
    const posts = h.api.requests('/api/client-log').slice(before);
    expect(posts).toHaveLength(60);
    const bodies = posts.map((p) => p.body as { level: string; message: string; context: string });
    // posts may arrive in any order: 50 console errors, then 10 of the 15 error events
    expect(bodies).toContainEqual({ level: 'error', message: 'boom 0 [object Object] 1', context: 'home' });
    expect(bodies.filter((b) => b.message.startsWith('boom '))).toHaveLength(50);
    expect(bodies.filter((b) => b.message === 'late @x.js:3')).toHaveLength(10);
    await page.close();
  });
});
