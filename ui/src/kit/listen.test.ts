// Every screen listens to the window for the user's keys and presses through the kit's one hook,
// which adds its listener once: a listener added in an effect is removed and added again whenever
// that effect runs again, and a key pressed in between can be lost.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSources, SRC } from '../../test/pageSources';

const INPUT = /\b(?:window|document|win)\.addEventListener\(\s*['"](?:keydown|keyup|keypress|pointerdown|pointerup|mousedown|mouseup|click)['"]/;
// the hook itself, and the focus manager and Space toggle, which are added once per page or screen
const OWN = new Set(['kit/listen.ts', 'kit/focus.ts']);

describe('window listeners for keys and presses', () => {
  it('go through useWindowListener everywhere outside the kit', () => {
    const found = pageSources()
      .filter((p) => !OWN.has(p))
      .flatMap((p) =>
        readFileSync(join(SRC, p), 'utf8')
          .split('\n')
          .flatMap((line, i) => (INPUT.test(line) ? [`${p}:${i + 1}: ${line.trim()}`] : [])),
      );
    expect(found).toEqual([]);
  });

  it('the rule reads the listeners it is about', () => {
    const cases: [string, boolean][] = [
      ["window.addEventListener('keydown', onKey);", true],
      ['document.addEventListener("pointerdown", away, true);', true],
      ["win.addEventListener('mousedown', h)", true],
      ["window.addEventListener('resize', measure);", false],
      ["el.addEventListener('keydown', onKey);", false],
    ];
    for (const [line, want] of cases) expect([line, INPUT.test(line)]).toEqual([line, want]);
  });
});
