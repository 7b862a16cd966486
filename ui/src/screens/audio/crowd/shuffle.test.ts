import { describe, expect, it } from 'vitest';
import { EMPTY_LIBRARY_TEXT, newBoost } from './autoboost';
import { NOTHING_TO_SHUFFLE_TEXT, ONE_SAMPLE_TEXT, ONLY_EDITED_TEXT, shuffleAll, shuffleOne } from './shuffle';
import type { Boost, LibrarySample } from './types';

const s = (id: string, kind = 'cheer', size: unknown = 'm'): LibrarySample => ({ id, name: id, kind, size, duration_sec: 8 });
const b = (t: number, sample: string, user_touched = false): Boost => ({ ...newBoost(t, 'user/' + sample, false), user_touched });
const lib = [s('a'), s('b'), s('c')];

describe('shuffle all', () => {
  it.each([
    ['no boosts', [], lib, NOTHING_TO_SHUFFLE_TEXT],
    ['an empty library', [b(1, 'a')], [], EMPTY_LIBRARY_TEXT],
    ['one usable sample', [b(1, 'a')], [s('a'), s('x', 'applause')], ONE_SAMPLE_TEXT],
    ['only edited boosts', [b(1, 'a', true), b(90, 'b', true)], lib, ONLY_EDITED_TEXT],
  ])('%s: says so and changes nothing', (_n, boosts, library, text) => {
    const r = shuffleAll(boosts, library, 4);
    expect(r).toEqual({ boosts, attempt: 4, text, changed: false });
  });

  it('deals with the next attempt and counts the boosts that changed', () => {
    // attempt 0 gave a, b; attempt 1 gives b, c
    const r = shuffleAll([b(100, 'a'), b(200, 'b'), b(300, 'z', true)], lib, 0);
    expect(r.attempt).toBe(1);
    expect(r.boosts.map((x) => x.sample_id)).toEqual(['user/b', 'user/c', 'user/z']);
    expect(r.text).toBe('Samples reshuffled on 2 boosts · 1 kept (yours)');
    expect(shuffleAll([b(100, 'a')], lib, 0).text).toBe('Samples reshuffled on 1 boost');
  });

  it.each([
    ['with edited boosts', [b(100, 'b'), b(300, 'z', true), b(400, 'y', true)], 'Same samples came up. The 2 you edited stay as they are'],
    ['without', [b(100, 'b'), b(200, 'a')], 'Same samples came up. Nothing else in the library to rotate to'],
  ])('same samples came up %s', (_n, boosts, text) => {
    // two samples and attempt 2 → 3: the deal starts on "b" again, as it did
    const r = shuffleAll(boosts, [s('a'), s('b')], 2);
    expect(r.text).toBe(text);
    expect(r.changed).toBe(false);
    expect(r.attempt).toBe(3);
  });
});

describe('shuffle one', () => {
  it.each([
    ['the next of the same kind and size, wrapping', 'd', [s('a'), s('b', 'roar'), s('c', 'cheer', 'l'), s('d'), s('e', 'roar')], 'a'],
    ['the next by id among alike ones', 'a', [s('a'), s('b', 'roar'), s('c'), s('d')], 'c'],
    ['alone in its kind: the next usable sample', 'b', [s('a'), s('b', 'roar'), s('c'), s('w', 'whistle')], 'c'],
    ['a deleted sample moves to the next usable one', 'bb', [s('a'), s('c')], 'c'],
  ])('%s', (_n, own, library, want) => {
    expect(shuffleOne(b(10, own), library)).toEqual({ ...b(10, want), user_touched: true });
  });

  it('nothing to move to → null', () => expect(shuffleOne(b(10, 'a'), [s('a'), s('x', 'applause')])).toBeNull());
});
