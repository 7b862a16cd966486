import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiNetworkError, HttpError } from '../api/http';
import { Readiness } from './readiness';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(replies: (() => Promise<unknown>)[]) {
  const tries: number[] = [];
  let i = 0;
  const r = new Readiness({
    list: () => {
      tries.push(Date.now());
      const f = replies[Math.min(i++, replies.length - 1)];
      return f();
    },
    now: () => Date.now(),
    onReply: () => {},
  });
  return { r, tries };
}

const refused = () => Promise.reject(new ApiNetworkError(new TypeError('Failed to fetch')));

describe('backend readiness', () => {
  it.each([
    ['a reply', () => Promise.resolve({ projects: [] })],
    ['an HTTP error reply', () => Promise.reject(new HttpError(500, 'x'))],
  ])('%s marks the backend ready', async (_, reply) => {
    const { r, tries } = setup([reply]);
    r.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.snapshot()).toEqual({ ready: true, unreachable: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(tries).toHaveLength(1);
  });

  it('retries every second for 120 s, then every 5 s and unreachable; Retry restarts the cadence', async () => {
    const { r, tries } = setup([refused]);
    const t0 = Date.now();
    r.start();
    await vi.advanceTimersByTimeAsync(119_000);
    expect(r.snapshot().unreachable).toBe(false);
    expect(tries.length).toBe(120);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.snapshot().unreachable).toBe(true);
    const n = tries.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(tries.length - n).toBe(2);
    expect(tries[tries.length - 1] - tries[tries.length - 2]).toBe(5_000);

    const m = tries.length;
    r.start();
    expect(r.snapshot().unreachable).toBe(false);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(tries.slice(m).map((t) => t - tries[m])).toEqual([0, 1000, 2000, 3000]); // at once, then 1 s apart
    expect(tries[0]).toBe(t0);
    r.stop();
  });

  it('aborts a try that never answers after 15 s and counts it as a network failure', async () => {
    const tries: number[] = [];
    const r = new Readiness({
      list: (signal) => {
        tries.push(Date.now());
        return new Promise((_, reject) => signal.addEventListener('abort', () => reject(new DOMException('Aborted', 'AbortError'))));
      },
      now: () => Date.now(),
      onReply: () => {},
    });
    r.start();
    await vi.advanceTimersByTimeAsync(16_500);
    expect(tries).toHaveLength(2);
    expect(tries[1] - tries[0]).toBe(16_000);
    r.stop();
  });
});
