// Every screen listens to the window for the user's keys, presses and focus through the kit's one
// hook, which adds its listener once: a listener added in an effect is removed and added again whenever
// that effect runs again, and a key pressed in between can be lost.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSources, SRC } from '../../test/pageSources';

const INPUT = /\b(?:window|document|win)\.addEventListener\(\s*['"](?:keydown|keyup|keypress|pointerdown|pointerup|mousedown|mouseup|click|focusin|focusout)['"]/;
// the window or the document handed to a helper that would listen on it (as a Space toggle did)
const HANDED = /\b[A-Za-z_$][\w$]*\(\s*(?:window|document)\s*,/g;
// the hook itself, and the focus manager of the page's layers, which is added once per page
const OWN = new Set(['kit/listen.ts', 'kit/layers.ts']);

/** `line: text` of each place in `text` that listens to the window outside the hook. */
function listeners(text: string): string[] {
  const lines = text.split('\n');
  const at = new Set(lines.flatMap((line, i) => (INPUT.test(line) ? [i] : [])));
  for (const m of text.matchAll(HANDED)) at.add(text.slice(0, m.index).split('\n').length - 1);
  return [...at].sort((a, b) => a - b).map((i) => `${i + 1}: ${lines[i].trim()}`);
}

describe('window listeners for keys and presses', () => {
  it('go through useWindowListener everywhere outside the kit', () => {
    const found = pageSources()
      .filter((p) => !OWN.has(p))
      .flatMap((p) => listeners(readFileSync(join(SRC, p), 'utf8')).map((l) => `${p}:${l}`));
    expect(found).toEqual([]);
  });

  it('the rule reads the listeners it is about', () => {
    const cases: [string, boolean][] = [
      ["window.addEventListener('keydown', onKey);", true],
      ['document.addEventListener("pointerdown", away, true);', true],
      ["win.addEventListener('mousedown', h)", true],
      ["document.addEventListener('focusin', onFocus, true);", true],
      ['useEffect(() => listenSpaceToggle(\n  window,\n  accept,\n  toggle,\n));', true],
      ["window.addEventListener('resize', measure);", false],
      ["el.addEventListener('keydown', onKey);", false],
      ['/** Plays a file (window, sample or generated clip). */', false],
    ];
    for (const [text, want] of cases) expect([text, listeners(text).length > 0]).toEqual([text, want]);
  });
});
