import { describe, expect, it, vi } from 'vitest';
import { nearestBeat, nudgeStart, placeStart, sessionDrops, sessionLength } from './geometry';
import { TrackMoves } from './trackMoves';

describe('strip geometry', () => {
  it('reads drops given as times or records, sorted, skipping what has no time', () => {
    expect(sessionDrops([180, { t_sec: 60, score: 0.9 }, { t: 120 }, { time: 30, score: 'x' }, { score: 1 }, NaN, null])).toEqual([
      { t: 30 },
      { t: 60, score: 0.9 },
      { t: 120 },
      { t: 180 },
    ]);
    expect(sessionDrops(undefined)).toEqual([]);
  });

  it('takes the longest of session audio, timeline clips, tracks and drops', () => {
    const timeline = { sample_rate: 48_000, lanes: [{ clips: [{ start_sample: 480_000, length_samples: 48_000 * 100 }] }] };
    expect(sessionLength({ timeline })).toBe(110);
    expect(sessionLength({ audioSec: 900, timeline, tracks: [{ end_time: 720 }] })).toBe(900);
    expect(sessionLength({ tracks: [{ end_time: 720 }], drops: [{ t: 730 }] })).toBe(730);
    expect(sessionLength({})).toBe(1);
  });

  it.each([
    [10.2, 10],
    [10.26, 10.5],
    [10.25, 10],
    [0, 10],
    [99, 11],
  ])('the beat nearest %s is %s', (t, beat) => {
    expect(nearestBeat(t, [10, 10.5, 11])).toBe(beat);
  });

  it('places a dragged start on a beat, or freely with Shift, inside [0, end)', () => {
    const beats = [238.1, 238.576, 239.052];
    expect(placeStart(238.4, 480, beats, false)).toBe(238.576);
    expect(placeStart(238.4, 480, beats, true)).toBe(238.4);
    expect(placeStart(-5, 480, [], true)).toBe(0);
    expect(placeStart(500, 480, [], true)).toBe(479.9);
  });

  it('nudges by 1 s or 0.1 s with Shift, exactly, inside [0, end)', () => {
    let t = 240;
    for (let i = 0; i < 3; i++) t = nudgeStart(t, 480, 1, true);
    expect(t).toBe(240.3);
    expect(nudgeStart(240, 480, -1, false)).toBe(239);
    expect(nudgeStart(0.05, 480, -1, true)).toBe(0);
    expect(nudgeStart(479.5, 480, 1, false)).toBe(479.9);
  });
});

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('track moves', () => {
  it('three moves while the first is in flight send two requests, the second from where the first left it', async () => {
    const sent: { from: number; to: number; d: ReturnType<typeof deferred> }[] = [];
    const idle = vi.fn();
    const m = new TrackMoves((from, to) => {
      const d = deferred();
      sent.push({ from, to, d });
      return d.promise;
    }, idle);
    m.move('Second Wind', 240, 241);
    m.move('Second Wind', 240, 242);
    m.move('Second Wind', 240, 243);
    expect(m.shown('Second Wind', 240)).toBe(243);
    expect(sent.map((s) => [s.from, s.to])).toEqual([[240, 241]]);
    sent[0].d.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent.map((s) => [s.from, s.to])).toEqual([
      [240, 241],
      [241, 243],
    ]);
    expect(idle).not.toHaveBeenCalled();
    sent[1].d.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(idle).toHaveBeenCalledExactlyOnceWith(false);
    expect(m.busy).toBe(false);
    // the reloaded document shows the track at its new start: the move is forgotten
    m.sync([{ title: 'Second Wind', start_time: 243 }]);
    expect(m.shown('Second Wind', 243)).toBe(243);
    expect(m.shown('Second Wind', 240)).toBe(240);
  });

  it('a refused move shows the document again and reports the failure; no move for an unchanged start', async () => {
    const idle = vi.fn();
    const send = vi.fn(() => Promise.reject(new Error('404')));
    const m = new TrackMoves(send, idle);
    m.move('Opening', 0, 0);
    expect(send).not.toHaveBeenCalled();
    m.move('Opening', 0, 1);
    expect(m.shown('Opening', 0)).toBe(1);
    await Promise.resolve();
    await Promise.resolve();
    expect(idle).toHaveBeenCalledExactlyOnceWith(true);
    expect(m.shown('Opening', 0)).toBe(0);
  });
});
