import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BeatgridStore, SESSION } from './beatgridStore';
import { watchWarmup } from './warmupWatch';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('beat grid store', () => {
  it('a missing grid is asked 8 times (1, 2, 4, 8, 16, 32, 32 s apart), then unavailable', async () => {
    const gets: number[] = [];
    const api = {
      corvaneBeatgrid: async () => {
        gets.push(Date.now());
        return null;
      },
      getSessionBeatgrid: async () => null,
      corvaneWarmupStatus: async () => ({ running: false, total: 0 }),
    };
    const s = new BeatgridStore(api);
    s.take('P', 'dj', 'A.wav');
    await vi.advanceTimersByTimeAsync(200_000);
    expect(gets.length).toBe(8);
    expect(gets.slice(1).map((t, i) => t - gets[i])).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 32_000, 32_000]);
    expect(s.get('P', 'dj', 'A.wav').status).toBe('unavailable');
  });

  it('a session grid without drops is asked again; the warm-up watch re-asks on new counts, clears at its end and stops', async () => {
    let session: Record<string, unknown> = { beats: [] };
    const status = [
      { running: true, done: 1, total: 3 },
      { running: true, done: 2, total: 3 },
      { running: false, done: 3, total: 0 },
      { running: false, done: 3, total: 0 },
    ];
    const reads: number[] = [];
    const cleared: string[] = [];
    const api = {
      corvaneBeatgrid: async () => null,
      getSessionBeatgrid: vi.fn(async () => session),
      corvaneWarmupStatus: async () => {
        reads.push(Date.now());
        return status.shift() ?? { running: false, total: 0 };
      },
    };
    const s = new BeatgridStore(api, (p) => cleared.push(p));
    s.take('P', SESSION, '');
    await vi.advanceTimersByTimeAsync(0);
    expect(s.get('P', SESSION, '').status).toBe('loading');
    session = { beats: [], drops: [] };
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.get('P', SESSION, '').status).toBe('ready');
    const asked = api.getSessionBeatgrid.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(api.getSessionBeatgrid.mock.calls.length).toBe(asked + 1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(cleared).toEqual(['P']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads.length).toBe(4);
  });

  it('six failed warm-up reads stop the watch', async () => {
    let n = 0;
    const api = {
      corvaneBeatgrid: async () => ({ beats: [] }),
      getSessionBeatgrid: async () => null,
      corvaneWarmupStatus: async () => {
        n++;
        throw new Error('down');
      },
    };
    new BeatgridStore(api).take('P', 'dj', 'A.wav');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(n).toBe(6);
  });
});

describe('audio preparation watch', () => {
  it('asks again while deferred, ends after two idle reads', async () => {
    const replies = [{ deferred_reason: 'copy' }, { running: true }, { running: false, queued: 1 }, { running: false }, { running: false }];
    const warmups: number[] = [];
    const seen: string[] = [];
    watchWarmup(
      { corvaneAudioWarmup: async () => warmups.push(Date.now()), corvaneWarmupStatus: async () => replies.shift() ?? { running: true } },
      'P',
      (s) => seen.push(s.deferred_reason ?? (s.running ? 'running' : s.queued ? 'queued' : 'idle')),
    );
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toEqual(['copy', 'running', 'queued', 'idle', 'idle']);
    expect(warmups.length).toBe(1);
  });
});
