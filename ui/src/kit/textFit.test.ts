// A text that gives way on its line does so through one piece: `FitText` on the page (the style
// sheet's `.fit-text` rule, the only ellipsis), `drawFitText` on a canvas. Either cuts a name at
// its logical end and lays it out in its own direction, so a right-to-left name keeps its
// beginning, and neither cuts the markers beside it.
import { describe, expect, it } from 'vitest';
import { cutMiddle, fitToWidth, textDirection } from './textFit';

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

describe('a text cut in its middle', () => {
  it.each([
    ['C0001.MP4', 'C0001.MP4'],
    ['x'.repeat(24), 'x'.repeat(24)],
    ['ABCDEFGHIJKLMNOPQRSTUVWXY', 'ABCD…PQRSTUVWXY'],
    // clusters counted whole: a mark stays with its letter, a family is one character
    ['e\u0301'.repeat(24), 'e\u0301'.repeat(24)],
    ['e\u0301tudeABCDEFGHIJKLMNOPQRST', 'e\u0301tud…KLMNOPQRST'],
    ['ABC👩‍👩‍👧DEFGHIJKLMNOPQRSTUVWXYZ', 'ABC👩‍👩‍👧…QRSTUVWXYZ'],
  ])('%j is %j', (text, shown) => {
    expect(cutMiddle(text, 24, 4, 10)).toBe(shown);
  });
});
