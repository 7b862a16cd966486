import { describe, expect, it } from 'vitest';
import type { LibrarySample } from '../screens/audio/crowd/types';
import { boostPlans, ChannelVoices, clipsFrom, envelopeFrom, type PlanClip, type VoiceContext } from './voices';

/** A fake context whose sources record their start and end when the test says so. */
function fakeContext() {
  const started: { clip: string; when: number; into: number; dur?: number; src: { onended: (() => void) | null } }[] = [];
  const ctx = {
    currentTime: 0,
    createGain: () => ({}) as GainNode,
    createBufferSource: () => {
      const src = {
        buffer: null as { name: string } | null,
        onended: null as (() => void) | null,
        connect: () => {},
        start: (when: number, into: number, dur?: number) => started.push({ clip: src.buffer!.name, when, into, dur, src }),
        stop: () => {},
      };
      return src as unknown as AudioBufferSourceNode;
    },
  };
  return { ctx: ctx as VoiceContext, started };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('two voices per channel', () => {
  const clips: PlanClip[] = [
    { clip_name: 'c', start_sec: 40, duration_sec: 10 },
    { clip_name: 'a', start_sec: 0, duration_sec: 10 },
    { clip_name: 'b', start_sec: 12, duration_sec: 20, offset_sec: 1 },
    { clip_name: 'd', start_sec: 60, duration_sec: 5 },
  ];

  it('keeps the clips still to come, in time order', () => {
    expect(clipsFrom(clips, 10).map((k) => k.clip_name)).toEqual(['b', 'c', 'd']);
  });

  it('the idle voice prepares the next clip: two loaded at the start, the third once the first ends', async () => {
    const { ctx, started } = fakeContext();
    const loads: string[] = [];
    const v = new ChannelVoices(ctx, {} as AudioNode, clips, 5, 100, async (k) => {
      loads.push(k.clip_name);
      return { name: k.clip_name } as unknown as AudioBuffer;
    });
    v.start();
    await flush();
    expect(loads).toEqual(['a', 'b']);
    // "a" is heard from 5 s into it at once, "b" in 7 s from 1 s into its file
    expect(started.map(({ clip, when, into, dur }) => [clip, when, into, dur])).toEqual([
      ['a', 100, 5, 5],
      ['b', 107, 1, 20],
    ]);
    started[0].src.onended!();
    await flush();
    expect(loads).toEqual(['a', 'b', 'c']);
    expect(started[2]).toMatchObject({ clip: 'c', when: 135, into: 0 });
    started[1].src.onended!();
    await flush();
    expect(loads).toEqual(['a', 'b', 'c', 'd']);
    v.stop();
    started[2].src.onended!();
    await flush();
    expect(loads).toHaveLength(4);
  });
});

describe('crowd boosts in the browser player', () => {
  const lib = (id: string, duration_sec: number, kind = 'cheer'): LibrarySample => ({ id, name: id, kind, size: 'm', duration_sec, version: 3 });
  const library = [lib('s6', 6), lib('s3', 3), lib('tiny', 0.5), lib('s10', 10), lib('s8', 8)];
  const bed = (t: number, over: Record<string, unknown> = {}) => ({ sample_id: 'user/s6', t_drop_sec: t, pre_sec: 12, post_sec: 10, peak_gain_db: 0, ...over });

  it('plays a chain of samples cross-faded over the boost, under its envelope', () => {
    const [p] = boostPlans([bed(100)], library);
    expect([p.start, p.end]).toEqual([88, 110]);
    // s6, then by id from s6 (s8, then round to s10, s3, s6; "tiny" never joins); the last piece ends with the boost
    expect(p.pieces.map((x) => [x.sampleId, Number(x.at.toFixed(3)), Number(x.duration.toFixed(3)), x.fadeIn, x.fadeOut])).toEqual([
      ['s6', 88, 6, 0, 2.4],
      ['s8', 91.6, 8, 2.4, 2.5],
      ['s10', 97.1, 10, 2.5, 1.2],
      ['s3', 105.9, 3, 1.2, 1.2],
      ['s6', 107.7, 2.3, 1.2, 0],
    ]);
    expect(p.pieces[0].version).toBe(3);
    expect(p.envelope.at(-1)).toEqual([22, 0]);
    // halfway through the ramp-up (6 s of 12) the gain lies between the 0.4 and 0.7 points
    const from = envelopeFrom(p, 94);
    expect(from[0][0]).toBe(0);
    expect(from[0][1]).toBeCloseTo(0.16 + ((0.49 - 0.16) * 1.2) / 3.6, 6);
    // a point's time less the position, each a few roundings below 16 s (7e-15); its gain a
    // product of two factors below 1 (within 2 ulps of 1, 4.4e-16)
    expect(from[1][0]).toBeCloseTo(2.4, 13);
    expect(from[1][1]).toBeCloseTo(0.49, 15); // as above
  });

  it('neighbours cut each other; a boost without its sample or with no room plays nothing', () => {
    const plans = boostPlans([bed(100), bed(108, { sample_id: 'user/s10' }), bed(300, { sample_id: 'user/gone' }), bed(400, { pre_sec: 0, post_sec: 0 })], library);
    // 8 s apart: the first's tail and the second's ramp-up are cut to 4 s
    expect(plans.map((p) => [p.start, p.end])).toEqual([
      [88, 104],
      [104, 118],
    ]);
  });
});
