import { describe, expect, it } from 'vitest';
import { argText, cutText, makeClientLog } from './clientLog';

describe('client log', () => {
  it('sends at most 60 per window and opens a new window after more than 60,000 ms', () => {
    let t = 0;
    const sent: string[] = [];
    const log = makeClientLog({ now: () => t, context: () => 'import', send: (b) => void sent.push(b.message) });
    for (let i = 0; i < 50; i++) log(`a${i}`);
    t = 30_000;
    for (let i = 0; i < 15; i++) log(`b${i}`);
    expect(sent).toHaveLength(60);
    t = 60_000;
    log('still the first window');
    expect(sent).toHaveLength(60);
    t = 60_001;
    log('new window');
    expect(sent.at(-1)).toBe('new window');
  });

  it('writes what JSON cannot (cycles, BigInt) as text and never throws', () => {
    const cyc: Record<string, unknown> = { a: 1 };
    cyc.self = cyc;
    expect(argText(cyc)).toBe('[object Object]');
    expect(argText(10n)).toBe('10');
    expect(argText(undefined)).toBe('undefined');
    expect(argText({ x: [1, 'y'] })).toBe('{"x":[1,"y"]}');
    expect(argText(new Error('bad'))).toContain('bad');
    const hostile = { toJSON() { throw new Error('no'); }, toString() { throw new Error('no'); } };
    expect(() => argText(hostile)).not.toThrow();

    const log = makeClientLog({ now: () => 0, context: () => 'app', send: () => { throw new Error('offline'); } });
    expect(() => log('x')).not.toThrow();
  });

  it('does not log a failure that happens while logging', () => {
    const sent: string[] = [];
    let log: (m: string) => void = () => {};
    log = makeClientLog({
      now: () => 0,
      context: () => 'app',
      send: (b) => {
        sent.push(b.message);
        log('from inside');
      },
    });
    log('outer');
    expect(sent).toEqual(['outer']);
  });

  it.each([
    ['short', 'abc', 'abc'],
    ['cut at 2,000', 'x'.repeat(2_500), 'x'.repeat(2_000)],
    ['a surrogate pair across the cut is left out whole', 'x'.repeat(1_999) + '😀', 'x'.repeat(1_999)],
  ])('%s', (_, s, want) => {
    expect(cutText(s)).toBe(want);
  });

});
