import { describe, expect, it } from 'vitest';
import type { Result } from '../run/liveResults';
import { buildModel, setText, type ModelInput } from './model';
import { tilesToDraw } from './WaveTiles';

const r = (device: string, name: string, off: number, status = 'auto_accepted', dur: number | null = 100): Result => ({
  clip_id: `${device}/${name}`, device_id: device, clip_name: name, offset_seconds: off, offset_frames: off * 25, status, duration_seconds: dur,
});

function input(o: Partial<ModelInput> = {}, doc: Record<string, unknown> = {}): ModelInput {
  return {
    doc: {
      cameras: [{ device_id: 'a', name: 'A', order: 1, clip_count: 3 }, { device_id: 'b', name: 'B', order: 2, camera_model: 'FX3' }],
      audio_sources: [{ device_id: 'room', sample_rate: 48_000, channels: 2, clip_count: 2 }, { device_id: 'dj', sample_rate: 44_100, clip_count: 1 }],
      session_source_device: 'dj',
      sync_data: { synced: true, corvane_master: 'dj', offsets: {} },
      ...doc,
    },
    fps: 25,
    results: [],
    live: false,
    provisional: false,
    durations: { dj: 1_000 },
    clipNames: { b: [{ name: 'x' }] },
    estimates: {},
    running: false,
    totalClips: 0,
    bias: {},
    frozen: null,
    shownEnd: 0,
    ...o,
  };
}

describe('timeline model', () => {
  it('lanes: cameras by descending order, the master as A1 with its tag, the others after', () => {
    const m = buildModel(input());
    expect(m.lanes.map((l) => [l.badge, l.name, l.sub, l.tag])).toEqual([
      ['V2', 'B', 'FX3 · 1 clip', null],
      ['V1', 'A', '3 clips', null],
      ['A1', 'dj', '16:40 · 44100Hz', 'DJ feed'],
      ['A2', 'room', '2ch · 2', null],
    ]);
    expect(m.lanes[2].sourceBar).toEqual({ start: 0, end: 1_000 });
    expect(m.lanes[3].durationPending).toBe(true);
  });

  it('the pile: slots by clip name after the set end, 0.85 of a slot wide', () => {
    const m = buildModel(input({ results: [r('a', 'z', 5, 'parked'), r('a', 'm', 9, 'out_of_set'), r('a', 'k', 10)] }));
    expect(m.pileWidth).toBe(120);
    const pile = m.lanes[1].blocks.filter((b) => b.inPile).map((b) => [b.result.clip_name, b.start, b.end]);
    expect(pile).toEqual([['z', 1_060, 1_060 + 51], ['m', 1_000, 1_051]]);
    expect(setText(m)).toBe('set 16:40 · 2 cams · 3 clips');
  });

  it('provisional snapshots keep the set end and pile count of the last full drawing; the live filter applies', () => {
    const frozen = { setEnd: 500, pileCount: 0 };
    const m = buildModel(input({ live: true, provisional: true, running: true, frozen, results: [r('a', 'in', 10), r('a', 'late', 450), r('a', 'neg', -5)], totalClips: 9 }));
    expect(m.setEnd).toBe(500);
    expect(m.lanes[1].blocks.map((b) => b.result.clip_name)).toEqual(['in']);
    expect(m.clips).toBe(9);
  });

  it('audio lanes show their placed clips, during provisional snapshots only when all files are in the set', () => {
    const audio = [r('room', 'r1', 0, 'auto_accepted', 300), r('room', 'r2', 300, 'pending_review', 300)];
    expect(buildModel(input({ results: audio, durations: { dj: 1_000, room: 600 } })).lanes[3].blocks.length).toBe(2);
    const live = buildModel(input({ results: audio.slice(0, 1), live: true, provisional: true, running: true, durations: { dj: 1_000, room: 600 } }));
    expect(live.lanes[3].blocks.length).toBe(0);
    expect(live.lanes[3].sourceBar).toEqual({ start: 0, end: 600 });
  });
});

describe('waveform tiles', () => {
  it('at most 1,024 CSS px and 16,384 device px, only within one view width of the visible area', () => {
    const vp = { left: 5_000, width: 1_000 };
    const t = tilesToDraw(0, 20_000, vp, 2);
    expect(t[0]).toEqual([3_072, 1_024]);
    expect(t.at(-1)![0]).toBeLessThan(7_000);
    expect(t.every(([x, w]) => x + w > 4_000 && x < 7_000 && w <= 1_024)).toBe(true);
    expect(tilesToDraw(0, 2_000, { left: 0, width: 1_000 }, 32).every(([, w]) => w * 32 <= 16_384)).toBe(true);
    expect(tilesToDraw(0, 1_500, { left: 0, width: 1_000 }, 1)).toEqual([[0, 1_024], [1_024, 476]]);
  });
});
