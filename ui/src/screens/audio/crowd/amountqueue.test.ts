import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MusicRemovalQueue } from './amountqueue';

interface Call {
  id: string;
  amount: number;
  resolve: (v: string) => void;
  reject: (e: Error) => void;
}

const setup = () => {
  const calls: Call[] = [];
  const applied: [string, string][] = [];
  const reread = vi.fn();
  const q = new MusicRemovalQueue<string>({
    send: (id, amount) => new Promise((resolve, reject) => calls.push({ id, amount, resolve, reject })),
    apply: (id, answer) => applied.push([id, answer]),
    reread,
  });
  return { q, calls, applied, reread };
};

describe('music-removal amounts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('five moves in 100 ms → one request 120 ms after the last, answer applied', async () => {
    const { q, calls, applied } = setup();
    for (let i = 0; i < 5; i++) {
      q.set('a', 0.1 * (i + 1));
      await vi.advanceTimersByTimeAsync(25);
    }
    await vi.advanceTimersByTimeAsync(94);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => [c.id, c.amount])).toEqual([['a', 0.5]]);
    calls[0].resolve('done');
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([['a', 'done']]);
  });

  it('moves while a request is in flight → exactly one follow-up with the newest; the old answer is not applied', async () => {
    const { q, calls, applied } = setup();
    q.set('a', 0.2);
    await vi.advanceTimersByTimeAsync(120);
    q.set('a', 0.3);
    await vi.advanceTimersByTimeAsync(120);
    q.set('a', 0.4);
    await vi.advanceTimersByTimeAsync(120);
    q.set('b', 0.9);
    await vi.advanceTimersByTimeAsync(120);
    expect(calls.map((c) => [c.id, c.amount])).toEqual([['a', 0.2], ['b', 0.9]]);
    calls[0].resolve('old');
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.id, c.amount])).toEqual([['a', 0.2], ['b', 0.9], ['a', 0.4]]);
    calls[2].resolve('new');
    calls[1].resolve('b');
    await vi.advanceTimersByTimeAsync(1000);
    expect(applied).toEqual([['a', 'new'], ['b', 'b']]);
    expect(calls).toHaveLength(3);
  });

  it('a burst of failures re-reads the library once, 500 ms after the first', async () => {
    const { q, calls, reread } = setup();
    q.set('a', 0.1);
    q.set('b', 0.1);
    await vi.advanceTimersByTimeAsync(120);
    calls[0].reject(new Error('x'));
    await vi.advanceTimersByTimeAsync(200);
    calls[1].reject(new Error('y'));
    await vi.advanceTimersByTimeAsync(299);
    expect(reread).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(reread).toHaveBeenCalledTimes(1);
  });

  it('after dispose nothing is sent or applied', async () => {
    const { q, calls, applied } = setup();
    q.set('a', 0.1);
    await vi.advanceTimersByTimeAsync(120);
    q.set('a', 0.2);
    q.dispose();
    calls[0].resolve('late');
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(1);
    expect(applied).toEqual([]);
  });
});
