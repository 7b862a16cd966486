import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ColorBaker, type BakeReply } from './bake';
import { cameraRow, clampIntensity, DETECTION_TEXTS, looksSummary, lutNames, lutStatus, moveLook, renamedLuts, setCameraColor } from './colorModel';

describe('LUT names', () => {
  it.each([
    ['stock:HLG_to_Rec709', [], 'HLG to Rec.709', 'HLG'],
    ['stock:SLog3_SGamut3Cine_to_Rec709', [], 'S-Log3 S-Gamut3.Cine to Rec.709', 'S-Log3 Cine'],
    ['lib:0a1b2c3d-My_Look_to_Rec709.cube', [], 'My Look to Rec709', 'My Look to Rec709'],
    ['proj:x', [{ id: 'proj:x', name: 'Warm' }], 'Warm', 'Warm'],
    ['Plain_name.cube', [], 'Plain name', 'Plain name'],
  ])('%s', (id, list, name, short) => expect(lutNames(id, list)).toEqual({ name, short }));
});

describe('camera rows', () => {
  it('auto with nothing detected; none; a LUT with intensity; proxies in Rec.709; a missing file', () => {
    expect(cameraRow(undefined, 'a', {})).toEqual({ word: 'Auto', detail: 'No conversion', missing: false });
    expect(cameraRow({ cameras: { a: { conversion: null } } }, 'a', undefined)).toMatchObject({ word: 'None', detail: 'As shot' });
    const withLut = setCameraColor(undefined, 'a', { conversion: 'stock:DLog_to_Rec709', intensity: 80.4 });
    expect(cameraRow(withLut, 'a', undefined)).toMatchObject({ word: 'D-Log', detail: 'D-Log to Rec.709 · Intensity 80%' });
    expect(cameraRow(undefined, 'a', { auto_conversion: 'stock:FLog_to_Rec709', proxies_detected: 'rec709' }).detail).toBe('Skipped on proxies');
    expect(cameraRow({ cameras: { a: { proxies_rec709: false } } }, 'a', { auto_conversion: 'stock:FLog_to_Rec709', proxies_detected: 'rec709' }).detail).toBe('F-Log to Rec.709');
    expect(cameraRow(withLut, 'a', { missing: ['stock:DLog_to_Rec709'] }).missing).toBe(true);
  });
  it('intensity, looks, detection texts, status words', () => {
    expect([clampIntensity(100.4), clampIntensity(-3), clampIntensity('x')]).toEqual([100, 0, 100]);
    const look = [{ lut: 'a', intensity: 100 }, { lut: 'b', intensity: 50 }];
    expect(moveLook(look, 1, 0).map((l) => l.lut)).toEqual(['b', 'a']);
    expect(moveLook(look, 2, 0)).toEqual(look);
    expect([looksSummary([]), looksSummary(look.slice(1)), looksSummary(look)]).toEqual(['None', '1 look', '2 looks']);
    expect(DETECTION_TEXTS.mixed).toBe('Some proxies are Rec.709, some are not. Conversion stays on.');
    expect(lutStatus({ onAir: false, bypass: true, failed: false, baking: false })).toBe('Not on air · LUT off');
    expect(lutStatus({ onAir: true, bypass: false, failed: false, baking: true })).toBe('Updating…');
  });
  it('renamed ids from a bake answer', () => {
    expect(renamedLuts({ cameras: { a: { conversion: 'lib:old' } }, look: [{ lut: 'x', intensity: 1 }] }, { cameras: { a: { conversion: 'lib:new' } }, look: [{ lut: 'x', intensity: 1 }] })).toEqual([['lib:old', 'lib:new']]);
  });
});

describe('bake', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  function rig(delayMs = 10) {
    const calls: Array<{ at: number; settings: unknown }> = [];
    const applied: BakeReply[] = [];
    const logs: string[] = [];
    const baker = new ColorBaker({
      bake: (settings) => {
        calls.push({ at: Date.now(), settings });
        return new Promise((r) => setTimeout(() => r({ baked: settings }), delayMs));
      },
      applied: (r) => applied.push(r),
      state: () => {},
      log: (l) => logs.push(l),
    });
    return { baker, calls, applied, logs };
  }

  it('changes 50 ms apart bake once, 80 ms after the second; the same key again does not bake', async () => {
    const k = rig();
    k.baker.update({ v: 1 });
    await vi.advanceTimersByTimeAsync(50);
    k.baker.update({ v: 2 });
    await vi.advanceTimersByTimeAsync(500);
    k.baker.update({ v: 2 });
    await vi.advanceTimersByTimeAsync(500);
    expect(k.calls).toEqual([{ at: 130, settings: { v: 2 } }]);
    expect(k.applied).toEqual([{ baked: { v: 2 } }]);
  });

  it('a bump bakes the same settings again', async () => {
    const k = rig();
    k.baker.update({ v: 1 });
    await vi.advanceTimersByTimeAsync(200);
    k.baker.bump();
    await vi.advanceTimersByTimeAsync(200);
    expect(k.calls).toHaveLength(2);
  });

  it('an answer after 30 s is dropped and logged; an answer for an older key is dropped', async () => {
    const slow = rig(31_000);
    slow.baker.update({ v: 1 });
    await vi.advanceTimersByTimeAsync(32_000);
    expect(slow.applied).toEqual([]);
    expect(slow.logs).toEqual(['[cuts] color bake timed out after 30 s']);

    const k = rig(1_000);
    k.baker.update({ v: 1 });
    await vi.advanceTimersByTimeAsync(500);
    k.baker.update({ v: 2 });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(k.applied).toEqual([{ baked: { v: 2 } }]);
  });
});

import { addLook, chooserGroups, removeLook, setLookIntensity } from './colorModel';

describe('looks and the chooser', () => {
  it('groups by prefix; looks add, change and remove; an index outside the list is ignored', () => {
    const g = chooserGroups([{ id: 'lib:0a1b2c3d-My_Look_to_Rec709.cube' }, { id: 'proj:grade.cube' }, { id: 'stock:HLG_to_Rec709' }]);
    expect([g.Included.length, g.Library, g.Project]).toEqual([11, ['lib:0a1b2c3d-My_Look_to_Rec709.cube'], ['proj:grade.cube']]);
    const look = addLook(undefined, 'proj:grade.cube');
    expect(setLookIntensity(look, 0, 100.4)).toEqual([{ lut: 'proj:grade.cube', intensity: 100 }]);
    expect(setLookIntensity(look, 3, 10)).toEqual(look);
    expect(removeLook(look, 5)).toEqual(look);
    expect(removeLook(look, 0)).toEqual([]);
  });
});
