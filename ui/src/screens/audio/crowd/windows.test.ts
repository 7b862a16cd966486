import { describe, expect, it } from 'vitest';
import type { HarvestWindow } from './types';
import { controlNote, defaultSaveKind, defaultSaveName, emptyResultText, filterWindows, NO_CONTROL_TEXT, orderWindows, saveName, savedText } from './windows';

const w = (start_sec: number, end_sec: number, confidence: number, kind: string | null = 'cheer'): HarvestWindow => ({ start_sec, end_sec, confidence, kind, crowd_rms_db: -20 });

describe('crowd moments', () => {
  it('orders by confidence × length, largest first, and filters by kind', () => {
    const ws = [w(0, 2, 0.9, 'cheer'), w(10, 20, 0.2, 'singing'), w(30, 34, 0.8, 'applause'), w(40, 42, 0.9, 'cheer')];
    const ordered = orderWindows(ws);
    expect(ordered.map((x) => x.start_sec)).toEqual([30, 10, 0, 40]);
    expect(filterWindows(ordered, new Set(['cheer', 'applause'])).map((x) => x.start_sec)).toEqual([30, 0, 40]);
    expect(filterWindows(ordered, new Set())).toEqual([]);
  });

  it.each([
    [{ detector: 'classifier', loud_windows: 0 }, 'No crowd moments found on this mic.'],
    [{ detector: 'levels', loud_windows: 0, loud_in_music_gaps: 0 }, 'This mic mostly hears the PA: nothing stood out above the music. Try a camera in the crowd as the crowd source.'],
    [null, 'This mic mostly hears the PA: nothing stood out above the music. Try a camera in the crowd as the crowd source.'],
    [{ detector: 'levels', loud_windows: 5, loud_in_music_gaps: 0 }, 'The loud moments were all over the music, none when it stopped. Try another mic, or place boosts by hand.'],
    [{ detector: 'levels', loud_windows: 5, loud_in_music_gaps: 2 }, 'Nothing loud enough came up on this mic. Try another one, or place boosts by hand.'],
  ])('empty result with %j', (d, text) => expect(emptyResultText(d)).toBe(text));

  it.each([
    [{ detector: 'classifier', control_device: null }, NO_CONTROL_TEXT],
    [{ detector: 'classifier', control_device: 'desk' }, null],
    [{ detector: 'levels' }, null],
  ])('control note for %j', (d, want) => expect(controlNote(d)).toBe(want));

  it.each([
    ['bratislava', 'cheer', 443.9, 'bratislava Cheer 7:23'],
    ['', 'cheer', 443, 'Cheer 7:23'],
    ['  ', 'singing', 61, 'Singing 1:01'],
    ['x', null, 3725, 'x Cheer 1:02:05'],
    ['x', 'applause', 5, 'x Applause 0:05'],
  ])('default name: prefix %j, kind %j at %d s → %s', (prefix, kind, start, want) => expect(defaultSaveName(prefix, { kind, start_sec: start })).toBe(want));

  it.each([
    ['singing', 'other'],
    ['applause', 'applause'],
    ['cheer', 'cheer'],
    [null, 'cheer'],
  ])('default kind of %j is %s', (kind, want) => expect(defaultSaveKind(kind)).toBe(want));

  it('save names: trimmed, at most 120 characters, the default when empty; the saved text in curly quotes', () => {
    expect(saveName('  Big one  ', 'Cheer 7:23')).toBe('Big one');
    expect(saveName('   ', 'Cheer 7:23')).toBe('Cheer 7:23');
    expect(saveName('é'.repeat(130), 'd')).toBe('é'.repeat(120));
    expect(savedText('bratislava Cheer 7:23')).toBe('Saved “bratislava Cheer 7:23” to the library');
  });
});
