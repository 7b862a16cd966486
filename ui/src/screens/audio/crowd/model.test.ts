import { describe, expect, it } from 'vitest';
import type { MixDocument } from '../../../mixplay/controller';
import { crowdOf, normBoost, withCrowd } from './model';

const doc = (crowd: unknown): MixDocument => ({ channels: {}, crowd } as MixDocument);
const bed = { sample_id: 'user/ab12', t_drop_sec: 60, pre_sec: 12, post_sec: 10, peak_gain_db: 0, kind: 'cheer' };

describe('the crowd part as the section edits it', () => {
  it('fills a stored boost with its defaults and keeps keys it does not know', () => {
    expect(normBoost(bed)).toEqual({ ...bed, buildup_gamma: 2, sustain_sec: 2.5, decay_shape: 'linear', user_touched: false });
    expect(normBoost({ ...bed, decay_shape: 'odd', user_touched: 1 })).toMatchObject({ decay_shape: 'linear', user_touched: false });
  });

  it('writes an edit into a typed part and leaves the rest of the document alone', () => {
    const d = { ...doc({ source_device: 'room', intensity: 'hype', swells: { enabled: true }, beds: [bed], bus_gain_db: -3, bus_solo: false }), venue: 'club' };
    const next = withCrowd(d, { intensity: 'subtle' })!;
    expect(next.venue).toBe('club');
    expect(next.crowd).toMatchObject({ source_device: 'room', intensity: 'subtle', bus_gain_db: -3 });
    expect((next.crowd!.beds as Record<string, unknown>[])[0].kind).toBe('cheer');
    // a missing part reads as the empty one
    expect(crowdOf(doc(undefined))).toMatchObject({ source_device: null, intensity: 'normal', beds: [] });
  });

  it.each([
    ['a newer version', { crowd_version: 3, beds: [] }],
    ['a key this build does not know', { beds: [], layers: [] }],
    ['events that cannot become boosts', { crowd_version: 1, events: [{ t_sec: 5 }] }],
    ['not an object', 'loud'],
  ])('never writes a part it cannot read: %s', (_, crowd) => {
    expect(crowdOf(doc(crowd))).toBeNull();
    expect(withCrowd(doc(crowd), { intensity: 'hype' })).toBeNull();
  });

  it('writes a version-1 part as version 2 with its events as boosts', () => {
    const next = withCrowd(doc({ crowd_version: 1, events: [{ sample_id: 'user/x', t_sec: 30 }] }), {})!;
    expect(next.crowd).toMatchObject({ crowd_version: 2, beds: [{ sample_id: 'user/x', t_drop_sec: 30 }] });
    expect(next.crowd).not.toHaveProperty('events');
  });
});
