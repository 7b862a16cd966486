import { describe, expect, it } from 'vitest';
import { formatBytes, formatPillTime, formatTime } from './format';
import { roundHalfAwayFromZero, roundHalfEven } from './round';

describe('time texts', () => {
  it.each([
    [0, {}, '0:00'],
    [59.4, {}, '0:59'],
    [59.6, {}, '1:00'],
    [3599, {}, '59:59'],
    [3600, {}, '1:00:00'],
    [3725, {}, '1:02:05'],
    [65, { forceHours: true }, '0:01:05'],
    [-5, {}, '-0:05'],
    [59.96, { decimals: 1 }, '1:00.0'],
    [1.234, { decimals: 2 }, '0:01.23'],
    [NaN, {}, '--:--'],
    [Infinity, {}, '--:--'],
  ] as const)('%s %o → %s', (s, opts, want) => {
    expect(formatTime(s, opts)).toBe(want);
  });

  it.each([
    [61.9, '1:01'],
    [3600.5, '1:00:00'],
    [NaN, '0:00'],
    [-1, '0:00'],
  ])('pill %s → %s', (s, want) => {
    expect(formatPillTime(s)).toBe(want);
  });
});

describe('byte texts', () => {
  it.each([
    [NaN, 'n/a'],
    [-1, 'n/a'],
    [0, '0 B'],
    [999, '999 B'],
    [999.6, '1.0 KB'],
    [1000, '1.0 KB'],
    [9_949, '9.9 KB'],
    [9_960, '10 KB'],
    [999_960, '1.0 MB'],
    [123_456_789, '123 MB'],
    [4_200_000_000, '4.2 GB'],
    [2.5e15, '2500 TB'],
  ])('%s B → %s', (b, want) => {
    expect(formatBytes(b)).toBe(want);
  });
});

describe('rounding', () => {
  it.each([
    [2.5, 3, 2],
    [3.5, 4, 4],
    [-2.5, -3, -2],
    [-3.5, -4, -4],
    [1.2, 1, 1],
    [-1.7, -2, -2],
  ])('%s → away %s, even %s', (x, away, even) => {
    expect(roundHalfAwayFromZero(x)).toBe(away);
    expect(roundHalfEven(x)).toBe(even);
  });
});
