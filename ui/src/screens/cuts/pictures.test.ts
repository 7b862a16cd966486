import { describe, expect, it } from 'vitest';
import { clipKey, gridCameras, liveEntry, withRotations } from './pictures';

describe('grid cameras', () => {
  it('placed clips by start, unplaced and nameless ones left out, the aspect of the first sized clip turned', () => {
    const cams = gridCameras(
      [
        { id: 'a', name: 'A' },
        { id: 'b', name: 'B' },
      ],
      [
        { device_id: 'a', start_sec: 60, end_sec: 90, status: 'auto_accepted', clip_name: 'A2', size: null },
        { device_id: 'a', start_sec: 0, end_sec: 30, status: 'manual_override', clip_name: 'A1', size: '1920x1080', rotation: 90 },
        { device_id: 'a', start_sec: 30, end_sec: 60, status: 'parked', clip_name: 'A3' },
        { device_id: 'b', start_sec: 0, end_sec: 10, status: 'auto_accepted' },
      ],
    );
    expect(cams[0].clips).toEqual([
      { name: 'A1', startSec: 0, sourceInSec: 0, durationSec: 30, rotation: 90 },
      { name: 'A2', startSec: 60, sourceInSec: 0, durationSec: 30, rotation: 0 },
    ]);
    expect(cams[0].aspect).toBeCloseTo(1080 / 1920);
    expect(cams[1]).toMatchObject({ deviceId: 'b', name: 'B', clips: [], aspect: 16 / 9 });
  });
  it('after proxies were made or linked every clip carries the round, so its source is read again', () => {
    const placed = [{ device_id: 'a', start_sec: 0, end_sec: 30, status: 'auto_accepted', clip_name: 'A1' }];
    expect(gridCameras([{ id: 'a', name: 'A' }], placed, 2)[0].clips[0].proxyAttempt).toBe(2);
    expect(gridCameras([{ id: 'a', name: 'A' }], placed, 0)[0].clips[0]).not.toHaveProperty('proxyAttempt');
  });
});

describe('live reframe entry', () => {
  const cuts = [
    { t_start_sec: 0, device_id: 'a' },
    { t_start_sec: 2.1, device_id: 'b' },
    { t_start_sec: 4, device_id: 'a' },
  ];
  const ask = { scale: 150, x: 0, y: 0, rotation: 0 };
  it('camera scope: an open range; cut scope: the cut frame-exact samples; no cut: none', () => {
    expect(liveEntry(cuts, 1, 'camera', ask, 10, 25)).toEqual({ device_id: 'b', start_sample: null, end_sample: null, ask });
    expect(liveEntry(cuts, 1, 'cut', ask, 10, 25)).toEqual({ device_id: 'b', start_sample: 99_840, end_sample: 192_000, ask });
    expect(liveEntry(cuts, 5, 'cut', ask, 10, 25)).toBeNull();
  });
});

describe('turned clips', () => {
  it('the answered rotation replaces the clip rotation; other clips stay the same objects', () => {
    const a = { device_id: 'a', start_sec: 0, end_sec: 5, status: 'auto_accepted', clip_name: 'A1', rotation: 0 };
    const b = { device_id: 'b', start_sec: 0, end_sec: 5, status: 'auto_accepted', clip_name: 'A1', rotation: 0 };
    const out = withRotations([a, b], { [clipKey('a', 'A1')]: 270 });
    expect(out[0].rotation).toBe(270);
    expect(out[1]).toBe(b);
  });
});
