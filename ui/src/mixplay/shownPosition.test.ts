import { describe, expect, it, vi } from 'vitest';
import { ShownPosition } from './shownPosition';

describe('the position a player control shows', () => {
  it('holds a chosen position while its move runs and for its moment after, then follows the clock', async () => {
    let now = 1000;
    const shown = new ShownPosition(300, () => now);
    const clock = vi.fn(() => 12);
    expect(shown.read(clock)).toBe(12);
    shown.choose(900, Promise.resolve());
    now += 299;
    expect(shown.read(clock)).toBe(900);
    let answer = () => {};
    shown.choose(895, new Promise<void>((ok) => (answer = ok)));
    now += 5000;
    expect(shown.read(clock)).toBe(895);
    answer();
    await Promise.resolve();
    expect(shown.read(clock)).toBe(12);
    // a failed move ends the hold too, and only the last choice holds
    let fail = (_: Error) => {};
    shown.choose(5, new Promise((_, no) => (fail = no)));
    shown.choose(10, Promise.resolve());
    fail(new Error('refused'));
    await Promise.resolve();
    now += 300;
    expect(shown.read(clock)).toBe(12);
    expect(clock).toHaveBeenCalledTimes(3);
  });
});
