// Tab is read through the kit's isTab wherever a key handler asks for it: the desktop window's
// WebKitGTK names Tab pressed with Shift "Unidentified", so a handler comparing the key's name
// with "Tab" lets Shift+Tab through there (out of a modal, say) or stops it (on a busy control).
import { describe, expect, it } from 'vitest';
import { asRuleReads, linesMatching } from '../../test/pageSources';
import { isTab } from './dom';

const BY_NAME = /\.key\s*[!=]==?\s*['"]Tab['"]|['"]Tab['"]\s*[!=]==?\s*[\w.]*\.key\b|case\s+['"]Tab['"]/;

describe('the Tab key', () => {
  it('is told by isTab, with Shift as WebKitGTK and Chromium name it', () => {
    const cases: [Partial<KeyboardEvent>, boolean][] = [
      [{ key: 'Tab', code: 'Tab', shiftKey: false }, true],
      [{ key: 'Tab', code: 'Tab', shiftKey: true }, true],
      [{ key: 'Unidentified', code: 'Tab', shiftKey: true }, true],
      [{ key: 'Unidentified', code: '', shiftKey: false }, false],
      [{ key: 't', code: 'KeyT', shiftKey: false }, false],
    ];
    for (const [e, want] of cases) expect([e, isTab(e as KeyboardEvent)]).toEqual([e, want]);
  });

  it('is never asked for by its name outside isTab', () => {
    const found = linesMatching((line) => BY_NAME.test(line) && !line.includes('const isTab'));
    expect(found).toEqual([]);
  });

  it('the rule reads the comparisons it is about', () => {
    const cases: [string, boolean][] = [
      ["if (e.key !== 'Tab' || e.defaultPrevented) return;", true],
      ['if (ev.key === "Tab") next();', true],
      ["if ('Tab' === event.key) next();", true],
      ["case 'Tab':", true],
      ["if (isTab(e)) moveTab(modal, 1);", false],
      ["<Tab label='Tab' />", false],
    ];
    expect(asRuleReads(BY_NAME, cases)).toEqual(cases);
  });
});
