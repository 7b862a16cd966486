import { describe, expect, it } from 'vitest';
import { handleLabel, trimKey, trimTitle } from './trim';

describe('trim handles', () => {
  it.each([
    ['ArrowRight', false, 10.1],
    ['ArrowUp', true, 10.01],
    ['ArrowLeft', true, 9.99],
    ['ArrowDown', false, 9.9],
    ['PageUp', false, 11],
    ['PageDown', false, 9.5],
    ['Home', false, 9.5],
    ['End', false, 12],
    ['Enter', false, null],
  ])('%s (Shift %s) from 10 s within 9.5..12 → %s', (key, shift, want) => expect(trimKey(key, shift, 10, 9.5, 12)).toBe(want));

  it('labels and title', () => {
    expect([handleLabel('Start', 12.345), handleLabel('End', 75.5)]).toEqual(['Start 0:12.35', 'End 1:15.50']);
    expect(trimTitle('Cheer 7:23')).toBe('Trim sample Cheer 7:23');
  });
});
