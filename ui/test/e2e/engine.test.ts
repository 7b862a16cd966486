// The engine client on the built bundle inside the fake desktop program: the engine choice,
// the one channel subscription and the clock probes.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bridgeCalls, harnessForFile, pausedClock } from './harness';

const harness = harnessForFile();

/** The desktop program with an available engine whose clock probe answers the page time. */
async function desktopPage(engine?: string): Promise<Page> {
  const page = await harness().newPage({
    bridge: {
      replies: {
        engine_available: { value: true },
        engine_clock_probe: { fn: '() => ({ host_ns: window.__fake.hostNs(), seq: 0 })' },
      },
    },
  });
  if (engine) await page.addInitScript((e) => ((window as unknown as { __QUARN_AUDIO_ENGINE__: string }).__QUARN_AUDIO_ENGINE__ = e), engine);
  await pausedClock(page);
  await page.goto(harness().pageUrl);
  await page.locator('[data-screen="home"]').waitFor();
  return page;
}

const engineCalls = async (page: Page, cmd?: string) => (await bridgeCalls(page)).filter((c) => (cmd ? c.cmd === cmd : c.cmd.startsWith('engine_')));

describe('engine client', () => {
  it('never probes the native engine when the window asks for the legacy one', async () => {
    const page = await desktopPage('legacy');
    await page.clock.runFor(15_000);
    await page.evaluate(() => 0);
    expect(await engineCalls(page)).toEqual([]);
    await page.close();
  });

  it('subscribes once with a channel, probes the clock in a burst, rests while stopped and probes again when playing', async () => {
    const page = await desktopPage();
    await expect.poll(async () => (await engineCalls(page, 'engine_clock_probe')).length).toBe(5);
    const subs = await engineCalls(page, 'engine_subscribe');
    expect(subs).toHaveLength(1);
    const channel = (subs[0].args as { channel: string }).channel;
    expect(channel).toMatch(/^__CHANNEL__:\d+$/);
    expect(await engineCalls(page, 'engine_available')).toHaveLength(1);

    // stopped and calibrated: no probe for 30 s
    for (let i = 0; i < 3; i++) await page.clock.runFor(10_000);
    await page.evaluate(() => 0);
    expect(await engineCalls(page, 'engine_clock_probe')).toHaveLength(5);

    // a playing anchor: the next periodic calibration runs
    const delivered = await page.evaluate(
      (id) =>
        (window as unknown as { __fake: { send(c: string, m: unknown): boolean; hostNs(): number } }).__fake.send(id, {
          type: 'engine.anchor', pos_samples: 480_000, host_ns: (window as unknown as { __fake: { hostNs(): number } }).__fake.hostNs(), latency_ns: 1_830_000, rate: 1, seq: 1,
        }),
      channel,
    );
    expect(delivered).toBe(true);
    await page.clock.runFor(10_000);
    await expect.poll(async () => (await engineCalls(page, 'engine_clock_probe')).length).toBe(10);
    await page.close();
  });
});
