// An upright slider is the mixer's Fader, everywhere: the desktop window's WebKitGTK takes no
// vertical writing mode on a range input (nor the old "slider-vertical" look), and draws such a
// slider level across its upright box, its thumb at one height whatever its value.
import { describe, expect, it } from 'vitest';
import { asRuleReads, linesMatching } from '../../../../test/pageSources';

const UPRIGHT = /writing-mode\s*:\s*(vertical|sideways)|writingMode\s*:\s*['"](vertical|sideways)|slider-vertical|\borient=/;
const FADER = /className=["']fader["']/;

describe('upright sliders', () => {
  it('are made by Fader alone: no style or element turns a slider upright another way', () => {
    expect(linesMatching((line) => UPRIGHT.test(line), { ext: /\.(tsx?|css)$/ })).toEqual([]);
    expect(linesMatching((line) => FADER.test(line), { skip: (p) => p === 'screens/audio/mixer/Fader.tsx' })).toEqual([]);
  });

  it('the rule reads the ways it is about', () => {
    const cases: [string, boolean][] = [
      ['.fader { writing-mode: vertical-lr; direction: rtl; }', true],
      ["<input type=\"range\" style={{ writingMode: 'vertical-rl' }} />", true],
      ['input.level { appearance: slider-vertical; }', true],
      ['<input type="range" orient="vertical" />', true],
      ['.fader { transform: translate(-50%, -50%) rotate(-90deg); }', false],
      ["'white-space', 'word-break', 'overflow-wrap', 'direction', 'writing-mode',", false],
    ];
    expect(asRuleReads(UPRIGHT, cases)).toEqual(cases);
  });
});
