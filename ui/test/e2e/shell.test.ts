import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeCalls, roundTrip, SHOTS, startHarness, until, type Harness } from './harness';
import { focusedName as focused } from './controls';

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
    const settled = (want: number) =>
      until(async () => (await page.evaluate(() => (window as unknown as { __settled: number }).__settled)) >= want).catch(() => {
        throw new Error(`read ${want} did not settle in the page`);
      });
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

/** The times the page asked the fake desktop program for the backend's address. */
const asks = async (page: import('playwright-core').Page) => (await bridgeCalls(page)).filter((c) => c.cmd === 'backend_address').length;

/** Scripts the fake desktop program's answer to the page's ask for the backend's address: the stand-in's address and key by default. */
const answerAddress = (page: import('playwright-core').Page, scripted?: { value: unknown } | { reject: string }) =>
  page.evaluate((s) => (window as any).__fake.reply('backend_address', s), scripted ?? { value: { base: h.apiBase, key: h.api.key } });

/** A project list with one project, and a count of every request and upgrade that reaches the stand-in, preflights included. */
function plantedShow() {
  h.api.state.projectsMode = 'ok';
  h.api.state.projects = [{ name: 'Planted Show', cameras: 1, tracks: 1, size: 1, missing: false }];
  let n = 0;
  const count = () => n++;
  h.api.server.on('request', count);
  h.api.server.on('upgrade', count);
  return {
    count: () => n,
    reset: () => (n = 0),
    stop: () => {
      h.api.server.off('request', count);
      h.api.server.off('upgrade', count);
    },
  };
}

/** Breaks the backend's live socket while the window answers `scripted`; the asks and socket attempts so far. */
async function dropWhile(page: import('playwright-core').Page, reached: ReturnType<typeof plantedShow>, scripted: { value: unknown } | { reject: string }) {
  await answerAddress(page, scripted);
  const asked = await asks(page);
  const attempts = h.api.state.wsAttempts.length;
  reached.reset();
  h.api.live.wsClose();
  return { asked, attempts };
}

describe("the backend's port held by another program", () => {
  const HELD =
    "127.0.0.1:41202, the port of Ruxo's backend, is held by another program, run by user nobody (uid 65534): Ruxo will not connect to it.";
  const TITLE = "Another program holds Ruxo's backend port";
  const NEXT = "Ruxo's backend cannot start while that program holds the port. Close that program, then quit Ruxo and open it again. Retry checks the port again now.";

  it('sends nothing there and says so; Retry reaches the backend with the key once the port is its own; a reconnection asks first', async () => {
    const reached = plantedShow();
    // the window refuses the address, though the page was given one in its globals as well
    const page = await h.newPage({ bridge: { replies: { backend_address: { reject: HELD } } } });
    await page.goto(h.pageUrl);
    await page.getByRole('heading', { name: TITLE }).waitFor();
    await page.getByText(HELD).waitFor();
    // it says what the user must do (the backend ends when it cannot take the port, so freeing
    // the port alone connects nothing) and what Retry does; Retry has the focus, and keeps it on Tab
    await page.getByText(NEXT).waitFor();
    await expect.poll(() => focused(page)).toBe('Retry');
    await page.evaluate(() => document.addEventListener('focusout', () => ((window as unknown as { __left: number }).__left = 1), true));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => focused(page)).toBe('Retry');
    expect(await page.evaluate(() => (window as unknown as { __left?: number }).__left ?? 0)).toBe(0);
    await until(async () => (await asks(page)) >= 3);
    expect(reached.count()).toBe(0);
    expect(await page.getByText('Planted Show').count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, 'port-held.png') });

    // the port is the backend's again as the user presses Retry, which reaches it, every request
    // with the key (until the press the window still refuses: the page's own next ask, a second
    // later, would otherwise come first on a loaded machine, and Retry would be gone)
    const refused = h.api.state.refused.length;
    await page.evaluate(([held, good]) => {
      const w = window as unknown as { __portOwn?: boolean; __fake: { reply(cmd: string, s: unknown): void } };
      document.addEventListener('pointerdown', (e) => void ((e.target as Element).closest('button')?.textContent?.trim() === 'Retry' && (w.__portOwn = true)), true);
      w.__fake.reply('backend_address', {
        fn: () => {
          if (!w.__portOwn) throw new Error(held);
          return good;
        },
      });
    }, [HELD, { base: h.apiBase, key: h.api.key }] as const);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Planted Show').waitFor();
    await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);
    expect(h.api.state.refused.length).toBe(refused);

    // the backend's connection breaks and another program holds the port: the page asks before
    // it reconnects, says so again, and its socket reaches nothing while the port is held
    const { asked, attempts } = await dropWhile(page, reached, { reject: HELD });
    await page.getByRole('heading', { name: TITLE }).waitFor();
    await until(async () => (await asks(page)) >= asked + 3);
    expect(reached.count()).toBe(0);
    expect(h.api.state.wsAttempts.length).toBe(attempts);
    reached.stop();
    await page.close();
  });
});

describe("a program on the backend's port that does not prove the run's key", () => {
  it('is sent the challenge alone, and the page says another program holds the port', async () => {
    const challenges: string[] = [];
    const reached = plantedShow();
    const seen = (req: import('node:http').IncomingMessage) => challenges.push(req.url ?? '');
    h.api.server.on('request', seen);
    // the window's address, and a key the listener there does not hold
    const page = await h.newPage({ bridge: { replies: { backend_address: { value: { base: h.apiBase, key: 'f'.repeat(64) } } } } });
    await page.goto(h.pageUrl);
    await page.getByRole('heading', { name: "Another program holds Ruxo's backend port" }).waitFor();
    await page.getByText("did not prove that it is Ruxo's backend").waitFor();
    h.api.server.off('request', seen);
    expect(challenges.length).toBeGreaterThan(0);
    expect(challenges.filter((u) => !u.startsWith('/quarn/proof?nonce='))).toEqual([]);
    expect(await page.getByText('Planted Show').count()).toBe(0);
    reached.stop();
    await page.close();
  });
});

describe("the backend's port while nobody listens on it yet", () => {
  const NOT_YET = { listening: false };

  it('shows the backend starting and sends nothing until the window gives the address, then connects by itself; a dropped connection waits the same way', async () => {
    const reached = plantedShow();
    // the page was given an address in its globals as well: it must not use it
    const page = await h.newPage({ bridge: { replies: { backend_address: { value: NOT_YET } } } });
    await page.goto(h.pageUrl);
    await page.getByText('Starting backend…').waitFor();
    await until(async () => (await asks(page)) >= 3);
    expect(reached.count()).toBe(0);
    expect([await page.getByText('Starting backend…').count(), await page.getByText("Another program holds Ruxo's backend port").count()]).toEqual([1, 0]);

    // the user's own backend listens now: the start reaches it on its schedule, with the key
    const refused = h.api.state.refused.length;
    await answerAddress(page);
    await page.getByText('Planted Show').waitFor();
    await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);
    expect(h.api.state.refused.length).toBe(refused);

    // the connection drops and nobody listens on the port: the socket asks before it reconnects
    // and reaches nothing, and no refusal is shown; once the port is the backend's again it reconnects
    const { asked, attempts } = await dropWhile(page, reached, { value: NOT_YET });
    await until(async () => (await asks(page)) >= asked + 3);
    expect([reached.count(), h.api.state.wsAttempts.length]).toEqual([0, attempts]);
    expect(await page.getByText("Another program holds Ruxo's backend port").count()).toBe(0);
    await answerAddress(page);
    await until(() => h.api.live.sockets() === 1);
    reached.stop();
    await page.close();
  });
});

describe("the backend's end", () => {
  const ENDED = "Ruxo's backend has ended, and Ruxo no longer connects to its port. Quit Ruxo and open it again.";
  const LINES = ['[backend] Traceback (most recent call last):', '[quarn-ko] backend terminated: code none, signal 9'];

  it('once the window says the backend ended, the page shows it with its last lines and nothing of any kind reaches the port again', async () => {
    const reached = plantedShow();
    const page = await h.newPage({ bridge: {} });
    await page.goto(h.pageUrl);
    await page.getByText('Planted Show').waitFor();
    await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);

    // the backend dies: its connections break, and the window answers with its end from now on
    await dropWhile(page, reached, { value: { ended: ENDED, lines: LINES } });
    await page.getByRole('heading', { name: "Ruxo's backend has ended" }).waitFor();
    await page.getByText(ENDED).waitFor();
    expect(await page.getByRole('region', { name: "The backend's last lines" }).innerText()).toBe(LINES.join('\n'));
    expect([await page.getByText('Starting backend…').count(), await page.getByText('Planted Show').count()]).toEqual([0, 0]);
    // nothing reached the port since the end, though the window would give the address again
    await answerAddress(page);
    expect([reached.count(), h.api.live.sockets()]).toEqual([0, 0]);
    reached.stop();
    await page.close();
  });

  it('the window tells the page of the end at once: every connection closes, and nothing reaches the port again', async () => {
    const reached = plantedShow();
    const notice = "Ruxo will not keep its window's data in /srv/shared/data/quarn-ko: the folder /srv/shared belongs to another user, nobody (uid 65534).";
    const page = await h.newPage({ bridge: { replies: { backend_address: { value: { base: h.apiBase, key: h.api.key, notices: [notice] } } } } });
    await page.goto(h.pageUrl);
    await page.getByText('Planted Show').waitFor();
    // what the window tells the user besides is shown
    await page.getByText(notice).waitFor();
    await until(() => h.api.live.sockets() === 1 && h.api.live.streams() === 1);
    // the window would still give the address: the page learns the end from its word alone
    await page.evaluate(([ended, lines]) => (window as any).__fake.emit('quarn://backend-ended', { ended, lines }), [ENDED, LINES] as const);
    await page.getByRole('heading', { name: "Ruxo's backend has ended" }).waitFor();
    await until(() => h.api.live.sockets() === 0 && h.api.live.streams() === 0);
    expect(await page.getByRole('region', { name: "The backend's last lines" }).innerText()).toBe(LINES.join('\n'));
    // from then on nothing of the page's reaches the port but the test's own round trip
    const after: string[] = [];
    const log = (req: import('node:http').IncomingMessage) => after.push(req.url ?? '');
    h.api.server.on('request', log);
    h.api.server.on('upgrade', log);
    await roundTrip(page);
    h.api.server.off('request', log);
    h.api.server.off('upgrade', log);
    expect(after.filter((u) => !u.startsWith('/api/e2e/round-trip'))).toEqual([]);
    reached.stop();
    await page.close();
  });

  it('a backend the window would not start shows the window\'s words, and nothing is sent', async () => {
    const reached = plantedShow();
    const refused = 'Ruxo will not run its backend from /srv/shared/tech.tolvey.quarn-ko/backend/v: the folder /srv/shared belongs to another user, nobody (uid 65534).';
    const page = await h.newPage({ bridge: { replies: { backend_address: { value: { refused } } } } });
    await page.goto(h.pageUrl);
    await page.getByRole('heading', { name: "Ruxo won't start its backend" }).waitFor();
    await page.getByText(refused).waitFor();
    expect(reached.count()).toBe(0);
    reached.stop();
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
    await roundTrip(page);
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
