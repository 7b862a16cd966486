import { describe, expect, it } from 'vitest';
import { NavigatorSession, navigatorPolygon, segmentAt } from './navigatorSession';

const ask = (o: Partial<{ scale: number; x: number; y: number; rotation: number }> = {}) => ({ scale: 100, x: 0, y: 0, rotation: 0, ...o });
const round = (ps: number[][]) => ps.map((p) => p.map((v) => Math.round(v * 1e4) / 1e4));

describe('navigator polygon', () => {
  it('a 16:9 clip: the whole picture at 100 %, the middle half at 200 %, shifted right with x', () => {
    expect(round(navigatorPolygon(ask(), 16 / 9))).toEqual([[0, 0], [1, 0], [1, 1], [0, 1]]);
    expect(round(navigatorPolygon(ask({ scale: 200 }), 16 / 9))).toEqual([[0.25, 0.25], [0.75, 0.25], [0.75, 0.75], [0.25, 0.75]]);
    const moved = navigatorPolygon(ask({ scale: 200, x: 20 }), 16 / 9);
    expect(moved[0][0]).toBeLessThan(0.25);
  });
  it('a 4:3 clip at 100 %: the frame spans the width and 3/4 of the height, centred', () => {
    expect(round(navigatorPolygon(ask(), 4 / 3))).toEqual([[0, 0.125], [1, 0.125], [1, 0.875], [0, 0.875]]);
  });
  it('a turned ask gives a turned window that stays inside the picture', () => {
    const p = navigatorPolygon(ask({ scale: 150, rotation: 5 }), 16 / 9);
    expect(p[0][1]).not.toBeCloseTo(p[1][1], 3);
    for (const [x, y] of p) for (const v of [x, y]) expect(v >= 0 && v <= 1).toBe(true);
  });
});

describe('segment at a sample', () => {
  const timeline = {
    generation: 'g7',
    lanes: [
      { kind: 'audio', device_id: 'cam', clips: [{ clip_name: 'A.wav', start_sample: 0, length_samples: 100, src_offset_sample: 0 }] },
      { kind: 'video', device_id: 'cam', clips: [{ clip_name: 'C1', start_sample: 0, length_samples: 100, src_offset_sample: 5 }, { clip_name: 'C2', start_sample: 100, length_samples: 50, src_offset_sample: 0 }] },
    ],
  };
  it('the covering clip of the camera video lane, with the generation; nothing outside or without one', () => {
    expect(segmentAt(timeline, 'cam', 120)).toEqual({ generation: 'g7', segment: { clip_name: 'C2', start_sample: 100, length_samples: 50, src_offset_sample: 0 } });
    expect(segmentAt(timeline, 'cam', 150)).toBeNull();
    expect(segmentAt(timeline, 'other', 10)).toBeNull();
    expect(segmentAt({ ...timeline, generation: '' }, 'cam', 10)).toBeNull();
  });
});

describe('navigator session', () => {
  function fakeLease(refuseUpdate = false) {
    const sent: Record<string, unknown>[] = [];
    return {
      sent,
      lease: {
        lease: '42',
        dispose: () => sent.push({ op: 'disposed' }),
        send: async (r: Record<string, unknown>) => {
          sent.push(r);
          const bound = r.op === 'bind' || (r.op === 'update' && !refuseUpdate);
          return { op: r.op, lease: r.lease, context_id: r.context_id, revision: r.revision, accepted: true, bound, receipt: bound ? '9' : null, reason: null };
        },
      },
    };
  }
  const view = (o: Partial<{ device: string; clip: string; at: number }> = {}) => ({
    generation: 'g1',
    device: o.device ?? 'cam',
    segment: { clip_name: o.clip ?? 'C1', start_sample: 0, length_samples: 100, src_offset_sample: 0 },
    atSample: o.at ?? 10,
    polygon: [[0, 0], [1, 0], [1, 1], [0, 1]] as [number, number][],
    rect: { x: 0, y: 0, width: 160, height: 90 },
  });

  it('binds once, updates with the receipt, rebinds on a new clip after closing, revisions rising; hide closes', async () => {
    const f = fakeLease();
    const s = new NavigatorSession(f.lease);
    await Promise.all([s.show(view()), s.show(view({ at: 500 })), s.show(view({ clip: 'C2' }))]);
    await s.hide();
    expect(f.sent.map((r) => r.op)).toEqual(['bind', 'update', 'close', 'bind', 'close']);
    expect(f.sent.map((r) => r.revision)).toEqual([1, 2, 3, 4, 5]);
    expect(f.sent.map((r) => r.context_id)).toEqual([1, 1, 1, 2, 2]);
    expect(f.sent[1]).toMatchObject({ receipt: '9' });
    // the bind's sample is kept inside the segment
    expect(f.sent[0].at_sample).toBe(10);
  });

  it('an update left unbound makes the next show bind again', async () => {
    const f = fakeLease(true);
    const s = new NavigatorSession(f.lease);
    await s.show(view());
    await s.show(view());
    await s.show(view());
    expect(f.sent.map((r) => r.op)).toEqual(['bind', 'update', 'bind']);
    s.dispose();
  });
});
