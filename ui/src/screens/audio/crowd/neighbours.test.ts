import { describe, expect, it } from 'vitest';
import { effectiveSpans, NO_ROOM_TEXT } from './neighbours';

const b = (t_drop_sec: number, pre_sec = 12, post_sec = 10) => ({ t_drop_sec, pre_sec, post_sec });
const spans = (list: ReturnType<typeof b>[]) => effectiveSpans(list).map((s) => [s.pre, s.post, s.cut]);

describe('neighbouring boosts', () => {
  it.each([
    ['8 s apart, tails 10, ramps 12: both 4 s on the shared side', [b(100), b(108)], [[12, 4, true], [4, 10, true]]],
    ['given out of order: results follow the input', [b(108), b(100)], [[4, 10, true], [12, 4, true]]],
    ['a drop at 5 s ramps up 5 s', [b(5)], [[5, 10, false]]],
    ['three in a row: the middle one is cut on both sides', [b(100), b(110), b(120)], [[12, 5, true], [5, 5, true], [5, 10, true]]],
    ['a tail just reaching the next ramp start is no overlap', [b(100, 12, 10), b(122, 12, 10)], [[12, 10, false], [12, 10, false]]],
    ['half the distance never lengthens a short side', [b(100, 12, 2), b(110, 30, 10)], [[12, 2, false], [5, 10, true]]],
  ])('%s', (_n, list, want) => expect(spans(list)).toEqual(want));

  it('texts: no room between boosts on one drop, the real span when cut, none when untouched', () => {
    // on one drop the first keeps its ramp-up and the last its tail; one between them has nothing
    const three = effectiveSpans([b(60), b(60), b(60)]);
    expect(three.map((s) => [s.pre, s.post])).toEqual([[12, 0], [0, 0], [0, 10]]);
    expect(three[1].text).toBe(NO_ROOM_TEXT);
    expect(three[0].text).toBe('A boost next door overlaps this one: it actually plays 0:48.0 to 1:00.0');
    // at 0 s the ramp-up is already gone, so the first of two has no room
    expect(effectiveSpans([b(0), b(0)]).map((s) => s.text)).toEqual([NO_ROOM_TEXT, null]);
    const cut = effectiveSpans([b(100), b(108), b(300)]);
    expect(cut[0].text).toBe('A boost next door overlaps this one: it actually plays 1:28.0 to 1:44.0');
    expect(cut[1].text).toBe('A boost next door overlaps this one: it actually plays 1:44.0 to 1:58.0');
    expect(cut[2].text).toBeNull();
  });
});
