// A text that gives way on its line does so through one piece: `FitText` on the page (the style
// sheet's `.fit-text` rule, the only ellipsis), `drawFitText` on a canvas. Either cuts a name at
// its logical end and lays it out in its own direction, so a right-to-left name keeps its
// beginning, and neither cuts the markers beside it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSources, SRC } from '../../test/pageSources';
import { fitToWidth, textDirection } from './textFit';

describe('the direction of a text', () => {
  it.each([
    ['Cam A', 'ltr'],
    ['מצלמה ראשית', 'rtl'],
    ['الكاميرا الرئيسية', 'rtl'],
    ['2 מצלמה', 'rtl'],
    ['(A) מצלמה', 'ltr'],
    ['מצלמה A', 'rtl'],
    ['12 · 34', 'ltr'],
    ['', 'ltr'],
  ])('%j reads %s', (text, dir) => {
    expect(textDirection(text)).toBe(dir);
  });
});

describe('a text fitted to a width', () => {
  // ten units a character cluster, the ellipsis one cluster too
  const clusters = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  const measure = (s: string) => [...clusters.segment(s)].length * 10;
  it.each([
    ['Cam A', 50, 'Cam A'],
    ['Main stage', 80, 'Main st…'],
    ['Main stage', 60, 'Main…'],
    ['Main stage', 10, '…'],
    ['Main stage', 9, ''],
    ['מצלמה ראשית', 60, 'מצלמה…'],
    ['e\u0301tude', 20, 'e\u0301…'],
    ['👩‍👩‍👧 band', 20, '👩‍👩‍👧…'],
  ])('%j in %d units is %j', (text, width, shown) => {
    expect(fitToWidth(text, width, measure)).toBe(shown);
  });
});

/** A style sheet's rule that cuts a text on one line: with an ellipsis, or bare. */
function cutsALine(decls: string): boolean {
  if (/text-overflow/.test(decls)) return true;
  // a bare cut; a box clipped to nothing (a text kept for screen readers) shows no text at all
  return /white-space:\s*nowrap/.test(decls) && /overflow(?:-x)?:\s*(?:hidden|clip)/.test(decls) && !/clip-path/.test(decls);
}
/** A cut with an ellipsis in a style object. */
const STYLE_ELLIPSIS = /textOverflow/;
/** Text drawn on a canvas from anything but a literal (or a choice between literals): a name. */
const CANVAS_NAME = /\.(?:fill|stroke)Text\((?!\s*(?:'[^']*'|"[^"]*"|[^,?]*\?\s*'[^']*'\s*:\s*'[^']*')\s*,)/;

/** The style sheets' rules ("file: selector") that cut a line, but the piece's own. */
function lineCuts(): string[] {
  return pageSources(/\.css$/).flatMap((p) =>
    [...readFileSync(join(SRC, p), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)]
      .map(([, selector, decls]) => [selector.replace(/\s+/g, ' ').trim(), decls] as const)
      .filter(([selector, decls]) => cutsALine(decls) && selector !== '.fit-text')
      .map(([selector]) => `${p}: ${selector}`),
  );
}

/** The script lines that match `rule`, outside the file `own`. */
function scriptLines(rule: RegExp, own?: string): string[] {
  return pageSources()
    .filter((p) => p !== own)
    .flatMap((p) =>
      readFileSync(join(SRC, p), 'utf8')
        .split('\n')
        .flatMap((line, i) => (rule.test(line) ? [`${p}:${i + 1}: ${line.trim()}`] : [])),
    );
}

describe('texts that give way', () => {
  it('are cut on their line by the FitText rule alone', () => {
    expect(lineCuts()).toEqual([]);
    expect(scriptLines(STYLE_ELLIPSIS)).toEqual([]);
  });

  it('are drawn on a canvas through drawFitText alone', () => {
    expect(scriptLines(CANVAS_NAME, 'kit/textFit.ts')).toEqual([]);
  });

  it('the rules read what they are about', () => {
    const rules: [string, boolean][] = [
      ['overflow: hidden; text-overflow: ellipsis;', true],
      ['white-space: nowrap; overflow: hidden;', true],
      ['white-space: nowrap;\n  overflow-x: clip;', true],
      ['overflow: hidden; white-space: nowrap; clip-path: inset(50%);', false],
      ['white-space: nowrap; overflow: auto;', false],
      ['overflow: hidden;', false],
    ];
    for (const [decls, want] of rules) expect([decls, cutsALine(decls)]).toEqual([decls, want]);
    const lines: [RegExp, string, boolean][] = [
      [STYLE_ELLIPSIS, "<span style={{ textOverflow: 'ellipsis' }}>", true],
      [CANVAS_NAME, 'ctx.fillText(d.cameraName(c.device_id), x0 + 6, top + 12);', true],
      [CANVAS_NAME, 'ctx.strokeText(label, 4, 4);', true],
      [CANVAS_NAME, "ctx.fillText(c.zoom.dir === 'in' ? '+' : '−', x1 - 10, top + bh - 8);", false],
      [CANVAS_NAME, "ctx.fillText('0 dB', 2, 10);", false],
    ];
    for (const [rule, line, want] of lines) expect([line, rule.test(line)]).toEqual([line, want]);
  });
});
