// The engine client on the built bundle inside a fake desktop host: the engine choice, the one
// channel subscription and the clock probes.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { harnessForFile, pausedClock } from './harness';

const harness = harnessForFile();

interface Invoked {
  cmd: string;
  args: string;
}

/** A desktop host that records every command and answers the engine's. */
async function desktopPage(engine?: string): Promise<Page> {
  const page = await harness().newPage();
  await page.addInitScript((choice) => {
    const log: { cmd: string; args: string }[] = [];
    const channels = new Map<number, (m: unknown) => void>();
    const w = window as unknown as Record<string, unknown>;
    if (choice) w.__QUARN_AUDIO_ENGINE__ = choice;
    w.__QUARN_HOST__ = {
      invoke(cmd: string, args?: Record<string, unknown>) {
        log.push({ cmd, args: JSON.stringify(args ?? {}) });
        if (cmd === 'engine_available') return Promise.resolve(true);
        if (cmd === 'engine_clock_probe') return Promise.resolve({ host_ns: 4e14 + performance.now() * 1e6, seq: 0 });
        if (cmd === 'pending_open_project') return Promise.resolve('');
        return Promise.resolve(null);
      },
      listen: () => () => {},
      channel: (id: number, onmessage: (m: unknown) => void) => void channels.set(id, onmessage),
    };
    w.__fakeHost = { log, send: (id: number, m: unknown) => channels.get(id)?.(m) };
  }, engine);
  await pausedClock(page);
  await page.goto(harness().pageUrl);
  await page.locator('[data-screen="home"]').waitFor();
  return page;
}

const invoked = (page: Page) => page.evaluate(() => (window as unknown as { __fakeHost: { log: Invoked[] } }).__fakeHost.log.slice());
const engineCalls = async (page: Page, cmd?: string) => (await invoked(page)).filter((c) => (cmd ? c.cmd === cmd : c.cmd.startsWith('engine_')));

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
    expect(subs[0].args).toMatch(/^\{"channel":"__CHANNEL__:\d+"\}$/);
    expect(await engineCalls(page, 'engine_available')).toHaveLength(1);

    // stopped and calibrated: no probe for 30 s
    for (let i = 0; i < 3; i++) await page.clock.runFor(10_000);
    await page.evaluate(() => 0);
    expect(await engineCalls(page, 'engine_clock_probe')).toHaveLength(5);

    // a playing anchor: the next periodic calibration runs
    const channel = Number(subs[0].args.match(/(\d+)/)![1]);
    await page.evaluate((id) => {
      const host = (window as unknown as { __fakeHost: { send(id: number, m: unknown): void } }).__fakeHost;
      host.send(id, { type: 'engine.anchor', pos_samples: 480_000, host_ns: 4e14 + performance.now() * 1e6, latency_ns: 1_830_000, rate: 1, seq: 1 });
    }, channel);
    await page.clock.runFor(10_000);
    await expect.poll(async () => (await engineCalls(page, 'engine_clock_probe')).length).toBe(10);
    await page.close();
  });
});
