import { describe, expect, it } from 'vitest';
import { newBoost, NO_DROPS_TEXT } from './autoboost';
import { boostsNotInLibrary, busNote, dropsNote, NO_GRID_TEXT, suggestedMic } from './notes';

describe('crowd notes', () => {
  it.each([
    ['volume', "Boosts aren't playing: the drive with the samples isn't mounted"],
    ['missing', "Boosts aren't playing: the sample file isn't there any more"],
    ['playing', null],
    [undefined, null],
  ])('crowd bus %s', (state, want) => expect(busNote(state)).toBe(want));

  it('boosts whose sample left the library', () => {
    const bs = [newBoost(1, 'user/a', false), newBoost(2, 'user/gone', false)];
    expect(boostsNotInLibrary(bs, [{ id: 'a', name: 'a', kind: 'cheer', size: 1, duration_sec: 3 }])).toEqual([bs[1]]);
  });

  it('grid and drop notes; the suggested crowd mic', () => {
    expect([dropsNote(false, []), dropsNote(true, []), dropsNote(true, [1])]).toEqual([NO_GRID_TEXT, NO_DROPS_TEXT, null]);
    const cams = [{ device_id: 'camA', name: 'Cam A' }, { device_id: 'camB', name: 'Cam B' }];
    expect(suggestedMic(cams, (d) => (d === 'camB' ? 'near' : 'far'))).toBe('Suggested: Cam B.');
    expect(suggestedMic(cams, () => null)).toBeNull();
  });
});
