import { describe, expect, it } from 'vitest';
import { beatJump, dragFrames, OffsetHistory, offsetBadge } from './offsets';
import { OverrideQueue, isSameClip } from './overrideQueue';
import { defaultReference, referenceName, referenceOptions, referenceText, type Reference } from './references';
import { reviewMix } from './reviewMix';
import { clampWindow, clipTimeText, initialWindow, overviewKey, overviewRange, WheelGesture, zoomBadge } from './viewWindow';
import { bpmText, layerMarks } from './beatLayer';
import { fileMix, filePositions } from './filePlayer';
import { laneText } from './LaneWave';

const ref = (over: Partial<Reference>): Reference => ({
  deviceId: 'd',
  clipName: 'c',
  startSec: 0,
  durationSec: 10,
  coverage: 0.5,
  role: 'audio',
  isSyncMaster: false,
  kind: 'audio',
  ...over,
});

describe('references', () => {
  it('lists the master and the most overlapping clip of each other device, ordered by role then coverage', () => {
    const doc = {
      session_source_device: 'desk',
      sync_data: { corvane_master: 'zoom' },
      audio_sources: [{ device_id: 'desk' }, { device_id: 'zoom' }],
      cameras: [{ device_id: 'camA' }, { device_id: 'camB', audio_streams: 0 }, { device_id: 'camC' }],
    };
    const clip = { clip_id: 'x', device_id: 'camC', clip_name: 'C1', offset_seconds: 100, duration_seconds: 100 };
    const results = [
      { clip_id: '1', device_id: 'desk', clip_name: 'd1', offset_seconds: 50, duration_seconds: 60, status: 'ok' },
      { clip_id: '2', device_id: 'desk', clip_name: 'd2', offset_seconds: 150, duration_seconds: 60, status: 'ok' },
      { clip_id: '3', device_id: 'camA', clip_name: 'a1', offset_seconds: 190, duration_seconds: 500, status: 'parked' },
      { clip_id: '4', device_id: 'camA', clip_name: 'a2', offset_seconds: 199.6, duration_seconds: 10, status: 'ok' },
      { clip_id: '5', device_id: 'camB', clip_name: 'b1', offset_seconds: 100, duration_seconds: 100, status: 'ok' },
    ];
    const opts = referenceOptions({ doc, clip, results, durations: { zoom: 150 } });
    expect(opts.map((o) => [o.deviceId, o.clipName, o.role, Number(o.coverage.toFixed(3))])).toEqual([
      ['desk', 'd2', 'main', 0.5],
      ['zoom', '__master__', 'sync', 0.5],
      ['camA', 'a2', 'camera', 0.004],
    ]);
    expect(defaultReference(opts)?.deviceId).toBe('desk');
    expect(referenceText(opts[2])).toBe('Camera audio. Covers 1% of the clip.');
    expect(referenceText(opts[1])).toBe('Sync reference. The sync placed this clip against it.');
    expect(referenceText(ref({ coverage: 0.995 }))).toBe('Audio recorder. Covers the whole clip.');
  });

  it('default cascade and names', () => {
    expect(defaultReference([ref({ role: 'main', coverage: 0, deviceId: 'm' }), ref({ isSyncMaster: true, role: 'sync', deviceId: 's' })])?.deviceId).toBe('s');
    expect(
      defaultReference([ref({ kind: 'camera', role: 'camera', coverage: 0.9, deviceId: 'c' }), ref({ coverage: 0.2, deviceId: 'a1' }), ref({ coverage: 0.2, durationSec: 50, deviceId: 'a2' })])
        ?.deviceId,
    ).toBe('a2');
    expect([referenceName('zoom_MASTER'), referenceName('_master_'), referenceName('ZoomMaster'), referenceName('x', 'Desk')]).toEqual(['zoom', 'Audio', 'Zoom', 'Desk']);
  });
});

describe('moving the clip', () => {
  it.each([
    [{ frames: 300, fps: 29.97, beats: [], forward: true }, 315],
    [{ frames: 300, fps: 29.97, beats: [], forward: false }, 285],
    [{ frames: 250, fps: 25, beats: [10.0, 10.52], forward: true }, 263],
    [{ frames: 263, fps: 25, beats: [10.0, 10.52], forward: false }, 250],
    [{ frames: 1, fps: 1000, beats: [0.0004], forward: true }, 1],
  ])('beat jump %j → %d', (o, want) => expect(beatJump(o)).toBe(want));

  it.each([
    [12, 0, 25, '+12 fr (+0.480s)'],
    [-1520, 0, 25, '−1520 fr (−1:00.800)'],
    [7, 7, 25, '0 fr'],
  ])('badge %d against %d at %d fps: %s', (f, auto, fps, want) => expect(offsetBadge(f, auto, fps)).toBe(want));

  it('undo after a reset returns the value before the reset; history keeps 20', () => {
    const h = new OffsetHistory();
    let cur = 0;
    for (const next of [1, 2, 3]) {
      h.push(cur);
      cur = next;
    }
    // reset to auto (0) is a change like any other
    h.push(cur);
    cur = 0;
    expect(h.undo()).toBe(3);
    for (let i = 0; i < 30; i++) h.push(i);
    expect(h.size).toBe(20);
    expect(dragFrames(100, 50, 25, 8, 800)).toBe(113);
  });
});

describe('override queue', () => {
  it('three values while the first is held send the first and the third; reset cancels a waiting one', async () => {
    const q = new OverrideQueue<number>();
    const sent: number[] = [];
    let release!: () => void;
    const send = (v: number) => () => {
      sent.push(v);
      return sent.length === 1 ? new Promise<number>((ok) => (release = () => ok(v))) : Promise.resolve(v);
    };
    const a = q.push(send(1));
    const b = q.push(send(2));
    const c = q.push(send(3));
    expect(await b).toEqual({ sent: false });
    release();
    expect(await a).toEqual({ sent: true, latest: false, value: 1 });
    expect(await c).toEqual({ sent: true, latest: true, value: 3 });
    expect(sent).toEqual([1, 3]);

    let hold!: () => void;
    const q2 = new OverrideQueue<number>();
    const first = q2.push(() => new Promise<number>((ok) => (hold = () => ok(0))));
    const waiting = q2.push(() => Promise.resolve(9));
    q2.cancelWaiting();
    hold();
    expect(await waiting).toEqual({ sent: false });
    expect((await first).sent).toBe(true);
  });

  it('matches the reviewed clip by name and device up to "__"', () => {
    expect(isSameClip({ clip_name: 'a', device_id: 'cam__2' }, { clip_name: 'a', device_id: 'cam' })).toBe(true);
    expect(isSameClip({ clip_name: 'b', device_id: 'cam' }, { clip_name: 'a', device_id: 'cam' })).toBe(false);
  });
});

describe('view and mix', () => {
  it.each([
    [8, '1.00x'],
    [0.05, '160x'],
    [80, '0.10x'],
    [80000, '1e-4x'],
    [0.5, '16.0x'],
  ])('zoom badge at span %d: %s', (span, want) => expect(zoomBadge(span)).toBe(want));

  it('window limits and texts', () => {
    expect(initialWindow(100, 1)).toEqual({ start: 96.5, span: 8 });
    expect(initialWindow(100, null)).toEqual({ start: 98, span: 8 });
    expect(clampWindow({ start: -5, span: 1 }, 100, 1000)).toEqual({ start: 0, span: 2 });
    expect(clampWindow({ start: 3, span: 500 }, 100, 1000)).toEqual({ start: 0, span: 100 });
    expect(clampWindow({ start: 3, span: 4 }, 100, 8000)).toEqual({ start: 3, span: 4 });
    expect(clipTimeText(5, 10, 20)).toBe('–:––.–––');
    expect(clipTimeText(75.5, 10, 100)).toBe('1:05.500');
  });

  it('review mix: balance shares, the −60 floor, split pans', () => {
    const m = reviewMix(['clip', 'ref'], 'clip', 50, true);
    expect(m.channels.clip).toMatchObject({ gain_db: 20 * Math.log10(0.5), pan: 1, fold_mono: true, role: 'ambient', enabled: true });
    expect(m.channels.ref.pan).toBe(-1);
    const full = reviewMix(['clip', 'ref'], 'clip', 100, false);
    expect([full.channels.clip.gain_db, full.channels.ref.gain_db, full.channels.ref.mute, full.channels.ref.pan]).toEqual([0, -60, true, 0]);
    expect(reviewMix(['clip', 'ref'], 'clip', 0.05, false).channels.clip.gain_db).toBe(-60);
  });
});

describe('beat layer', () => {
  // 120 BPM: a beat every 0.5 s, a downbeat every 2 s, 16-bar blocks every 32 s
  const beats = Array.from({ length: 480 }, (_, i) => i * 0.5);
  const grid = {
    beats,
    downbeats: beats.filter((_, i) => i % 4 === 0),
    blocks: { bars16: [0, 32, 64, 96, 128, 160, 192, 224] },
    regions: [
      { start: 0, end: 10, state: 'good' },
      { start: 10, end: 12, state: 'weak' },
    ],
    drops: [{ t: 8.02 }, 100],
    confidence: 0.2,
    tempo_curve: [
      { t: 0, bpm: 120 },
      { t: 60, bpm: 124.25 },
    ],
  };

  it('places beats on frames, thins them by pixels, shades weak regions and marks drops', () => {
    const near = layerMarks(grid, 0.01, 25, { start: 6, span: 8 }, 800);
    // 0.01 s shift: 6.51 s lands on frame 163 (6.52 s), 7.01 s on frame 175 (7.00 s)
    expect(near.beats.slice(0, 4)).toEqual([
      { t: 6, down: true },
      { t: 6.52, down: false },
      { t: 7, down: false },
      { t: 7.52, down: false },
    ]);
    expect([near.beatOpacity, near.regions, near.drops, near.blocks]).toEqual([1, [{ start: 10.01, end: 12.01 }], [8.04], []]);
    // 30 s in view: 60 beats → only the downbeats, at 0.4
    const wide = layerMarks(grid, 0, 25, { start: 0, span: 30 }, 800);
    expect([wide.beats.length, wide.beats.every((b) => b.down), wide.beatOpacity]).toEqual([16, true, 0.4]);
    // 2 s per downbeat at 0.96 px/s hides the beats; every second 16-bar block (64 s apart) needs 6 px
    const far = layerMarks(grid, 0, 25, { start: 0, span: 240 }, 230);
    expect([far.beats.length, far.blocks]).toEqual([0, [0, 64, 128, 192]]);
    expect(layerMarks(grid, 0, 25, { start: 0, span: 240 }, 20).blocks).toEqual([]);
  });

  it('a weak clip grid draws at 0.3; the pill reads the tempo entry at or before the playhead', () => {
    expect([layerMarks(grid, 0, 25, { start: 0, span: 8 }, 800, true).opacity, layerMarks(grid, 0, 25, { start: 0, span: 8 }, 800).opacity]).toEqual([0.3, 1]);
    expect([bpmText(grid.tempo_curve, 59.9), bpmText(grid.tempo_curve, 60), bpmText(grid.tempo_curve, -1), bpmText(undefined, 5)]).toEqual(['120.0 BPM', '124.3 BPM', null, null]);
  });
});

describe('wheel and whole-reference strip', () => {
  const w = { start: 100, span: 8 };
  it('Control zooms, Shift pans, else the dominant axis holds for 150 ms; lines count 16 px', () => {
    const g = new WheelGesture();
    expect(g.apply(w, { deltaX: 0, deltaY: 100, deltaMode: 0, ctrlKey: false, shiftKey: false }, 800, 0).span).toBeCloseTo(8 * Math.exp(0.2));
    // a sideways event 100 ms later still zooms (by its small vertical part)
    expect(g.apply(w, { deltaX: 80, deltaY: 0, deltaMode: 0, ctrlKey: false, shiftKey: false }, 800, 100)).toEqual(w);
    // 300 ms later the axis is chosen again: panning 80 px of 800 moves a tenth of the span
    expect(g.apply(w, { deltaX: 80, deltaY: 0, deltaMode: 0, ctrlKey: false, shiftKey: false }, 800, 400)).toEqual({ start: 100.8, span: 8 });
    expect(g.apply(w, { deltaX: 0, deltaY: 5, deltaMode: 1, ctrlKey: false, shiftKey: true }, 800, 1000)).toEqual({ start: 100.8, span: 8 });
    expect(g.apply(w, { deltaX: 30, deltaY: 1, deltaMode: 0, ctrlKey: true, shiftKey: false }, 800, 2000).span).toBeCloseTo(8 * Math.exp(0.002));
  });

  it('keys move by half a window, a tenth of the range, or to the ends', () => {
    const r = overviewRange({ startSec: 20, durationSec: 3600 }, 9000);
    expect(r).toEqual({ start: 20, end: 3620 });
    expect(overviewRange(null, 900)).toEqual({ start: 0, end: 900 });
    expect(['ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', 'x'].map((k) => overviewKey(w, k, r)?.start ?? null)).toEqual([96, 104, -260, 460, 20, 3612, null]);
  });
});

describe('file playback and lane texts', () => {
  it('gains by the balance, pans when split, the clip alone at full gain', () => {
    expect(fileMix(30, true, false)).toEqual({ refGain: 0.7, clipGain: 0.3, refPan: -1, clipPan: 1 });
    expect(fileMix(30, false, true)).toEqual({ refGain: 0.7, clipGain: 1, refPan: 0, clipPan: 0 });
    expect(filePositions(5, { device: 'r', clip: 'r', start: 10, duration: 100 }, { device: 'c', clip: 'c', start: 2, duration: 10 })).toEqual({ ref: null, clip: 3, clipAlone: true });
  });

  it.each([
    ['error', true, 'boom', false, false, { text: 'Waveform failed: boom', retry: true }],
    ['no-audio', false, null, false, false, { text: 'No audio', retry: false }],
    ['loading', false, null, false, true, { text: 'Decoding waveform…', retry: false }],
    ['ready', true, null, true, true, { text: 'First file only: session audio is still preparing', retry: false }],
    ['ready', true, null, true, false, null],
  ])('peaks %s (levels %s) → %j', (status, has, error, provisional, reference, want) => expect(laneText(status, has, error, provisional, reference)).toEqual(want));
});
